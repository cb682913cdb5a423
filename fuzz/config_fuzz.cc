// Feeds arbitrary bytes through the configuration file's decoding: base64, then typed JSON.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/config.h"
#include "utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kyr::Result<std::string> decoded = kyr::Base64Decode(text);
  if (decoded.ok()) {
    // Whatever decodes must encode back to the same bytes (line breaks aside).
    std::string again = kyr::Base64Encode(*decoded);
    kyr::Result<std::string> twice = kyr::Base64Decode(again);
    if (!twice.ok() || *twice != *decoded) __builtin_trap();
    (void)kyr::DecodePluginInitConfig(*decoded);
  }
  // The JSON decoder also sees the raw bytes.
  kyr::Result<kyr::PluginInitConfig> cfg = kyr::DecodePluginInitConfig(text);
  if (cfg.ok()) (void)DefaultText(*cfg);
  return 0;
}
