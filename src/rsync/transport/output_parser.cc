/*
 * Sorts lines of rsync's standard output into progress reports. PercentPatterns holds three
 * compiled patterns and returns the first percentage found; OutputParser counts transferred file
 * lines, reports a percentage only when it differs from the last one reported, and passes
 * statistics lines through with percent -1.
 */
#include "rsync/transport/output_parser.h"

#include <re2/re2.h>

#include <charconv>
#include <system_error>

namespace kyr {
namespace {

// rsync's lines are bytes, not necessarily UTF-8: \s and \d match single bytes.
re2::RE2::Options Latin1() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

bool Contains(std::string_view line, std::string_view word) {
  return line.find(word) != std::string_view::npos;
}

// rsync -v names each transferred file on a line of its own.
bool IsFileLine(std::string_view line) {
  // Progress lines begin with blanks and hold "%", so only bare path lines count as files.
  return Contains(line, "/") && !line.starts_with(' ') && !Contains(line, "%");
}

bool IsStatisticsLine(std::string_view line) {
  return Contains(line, "bytes") || Contains(line, "files") || Contains(line, "total size") ||
         Contains(line, "speedup");
}

}  // namespace

PercentPatterns::PercentPatterns()
    : spaced_(std::make_unique<re2::RE2>(R"(\s+(\d+)%)", Latin1())),
      leading_(std::make_unique<re2::RE2>(R"(^(\d+)%)", Latin1())),
      trailing_(std::make_unique<re2::RE2>(R"((\d+)%\s+)", Latin1())) {}

PercentPatterns::~PercentPatterns() = default;

std::optional<int64_t> PercentPatterns::Find(std::string_view line) const {
  // Lines without a "%" skip the regular expressions entirely.
  if (std::memchr(line.data(), '%', line.size()) == nullptr) return std::nullopt;
  re2::StringPiece text(line.data(), line.size()), digits;
  for (const re2::RE2* pattern : {spaced_.get(), leading_.get(), trailing_.get()}) {
    // For "  1,048,576  74%   10.00MB/s" the blank-led pattern matches first and yields 74.
    if (!re2::RE2::PartialMatch(text, *pattern, &digits)) continue;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // An overflow ends the search; later patterns are not tried.
    if (ec != std::errc()) return std::nullopt;  // Too large for the integer type.
    return value;
  }
  return std::nullopt;
}

void OutputParser::OnLine(std::string_view line) {
  if (IsFileLine(line)) {
    reporter_.Report(-1, "传输文件: ", line);
    // files_ counts even without a callback; the every-tenth summary is only built when there is
    // one.
    if (++files_ % 10 == 0 && reporter_.enabled()) {
      reporter_.Report(-1, "已传输 " + std::to_string(files_) + " 个文件", "");
    }
  }
  std::optional<int64_t> percent = patterns_.Find(line);
  // A repeated percentage is not reported again; the line can then only pass as a statistics line.
  if (percent.has_value() && *percent != last_percent_) {
    last_percent_ = *percent;
    reporter_.Report(*percent, "", line);
    return;
  }
  if (IsStatisticsLine(line)) reporter_.Report(-1, "", line);
}

}  // namespace kyr
