// Feeds arbitrary bytes to the task file decoder. Whatever decodes must survive a round trip
// through the encoder unchanged, which is what loading and saving a task relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rsync/task/task.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kyr::Result<kyr::TaskInfo> task = kyr::DecodeTaskFile(text);
  if (!task.ok()) return 0;
  std::string encoded = kyr::EncodeTaskFile(*task);
  kyr::Result<kyr::TaskInfo> back = kyr::DecodeTaskFile(encoded);
  if (!back.ok() || !(*back == *task)) __builtin_trap();
  if (kyr::EncodeTaskFile(*back) != encoded) __builtin_trap();
  return 0;
}
