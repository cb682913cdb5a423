// Feeds arbitrary bytes through the reading of rsync's standard output: the line splitting, in
// random read sizes and with a small line buffer so that over-long lines occur, and the
// classification of every line into progress reports.
//
// Input: byte 0 chooses the line buffer (1 to 255 bytes, or 64 KiB for 255), byte 1 seeds the
// read sizes, the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rsync/transport/output_parser.h"

namespace {

// Hands out the stream in pieces of 1 to 16 bytes, in a pattern fixed by the seed.
class ChunkedSource {
 public:
  ChunkedSource(std::string_view data, uint8_t seed) : data_(data), state_(seed | 1u) {}
  size_t Read(char* buf, size_t size) {
    state_ = state_ * 1103515245u + 12345u;
    size_t n = std::min({size, data_.size(), size_t{1} + (state_ >> 16) % 16});
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  uint32_t state_;
};

// The lines of a stream by the rule itself, byte by byte: a line ends at a line feed (one
// carriage return before it dropped), or once it fills the buffer (nothing dropped); the rest
// at the end is a line too (one trailing carriage return dropped).
std::vector<std::string> ExpectedLines(std::string_view data, size_t buffer_size) {
  std::vector<std::string> lines;
  std::string line;
  auto finish = [&](bool strip_cr) {
    if (strip_cr && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    line.clear();
  };
  for (char c : data) {
    if (c == '\n') {
      finish(true);
      continue;
    }
    line.push_back(c);
    if (line.size() == buffer_size) finish(false);
  }
  if (!line.empty()) finish(true);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t buffer_size = data[0] == 255 ? kyr::kRsyncLineBuffer : size_t{1} + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::vector<std::string> lines;
  ChunkedSource source(stream, data[1]);
  kyr::ForEachLine(
      source, [&](std::string_view line) { lines.emplace_back(line); }, buffer_size);
  if (lines != ExpectedLines(stream, buffer_size)) __builtin_trap();

  // A reported percentage is a number that the line holds right before a percent sign, and it
  // differs from the one reported before it.
  std::string_view line;
  int64_t last_percent = -1;
  kyr::ProgressCallback check = [&](int64_t percent, std::string_view) {
    if (percent < 0) return;
    if (percent == last_percent) __builtin_trap();
    if (line.find(std::to_string(percent) + "%") == std::string_view::npos) __builtin_trap();
    last_percent = percent;
  };
  kyr::OutputParser parser(check);
  for (const std::string& l : lines) {
    line = l;
    parser.OnLine(l);
  }
  return 0;
}
