// Turning rsync's output into progress reports: splitting a stream into lines and classifying
// each line of rsync's standard output (transferred files, percentages, statistics lines).
//
// These are the pure parts of a run, kept apart from the pipes and processes so that they can
// be fed any bytes directly.
//
// Thread-safety: a Reporter or OutputParser belongs to one thread (one stream reader); the
// callback it reports to must tolerate the concurrent calls of the other reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rsync/transport/transport.h"

namespace re2 {
class RE2;
}

namespace kyr {

// The longest line handled as one: 64 KiB including its line feed. Longer lines are split.
inline constexpr size_t kRsyncLineBuffer = 64 * 1024;

// Hands every line that `source` yields to on_line. A line ends at a line feed, and one
// carriage return right before it (or before the end of the stream) is dropped. A line that
// does not fit into buffer_size bytes is handed on in buffer_size pieces (carriage returns
// kept), so the source is always drained.
//
// `source.Read(char* buf, size_t size)` fills at most size bytes and returns the count; 0 means
// the stream has ended.
template <typename Source, typename OnLine>
void ForEachLine(Source& source, OnLine&& on_line, size_t buffer_size = kRsyncLineBuffer) {
  auto buf = std::make_unique<char[]>(buffer_size);
  auto emit = [&](size_t begin, size_t end, bool strip_cr) {
    if (strip_cr && end > begin && buf[end - 1] == '\r') --end;
    on_line(std::string_view(buf.get() + begin, end - begin));
  };
  size_t used = 0;
  while (size_t n = source.Read(buf.get() + used, buffer_size - used)) {
    size_t end = used + n, start = 0, scan = used;
    while (const void* nl = std::memchr(buf.get() + scan, '\n', end - scan)) {
      size_t pos = static_cast<const char*>(nl) - buf.get();
      emit(start, pos, true);
      start = scan = pos + 1;
    }
    if (start == 0 && end == buffer_size) {
      emit(0, end, false);
      start = end;
    }
    std::memmove(buf.get(), buf.get() + start, end - start);
    used = end - start;
  }
  if (used > 0) emit(0, used, true);
}

// Builds "prefix + text" in a reused buffer and reports it; reports nothing without a callback.
class Reporter {
 public:
  explicit Reporter(const ProgressCallback& progress) : progress_(progress) {}
  bool enabled() const { return static_cast<bool>(progress_); }
  void Report(int64_t percent, std::string_view prefix, std::string_view text) {
    if (!progress_) return;
    message_.assign(prefix);
    message_.append(text);
    progress_(percent, message_);
  }

 private:
  const ProgressCallback& progress_;
  std::string message_;
};

// The three percentage patterns of rsync's progress output, tried in this order: blanks before
// the digits, digits at the start of the line, blanks after the percent sign.
class PercentPatterns {
 public:
  PercentPatterns();
  ~PercentPatterns();
  PercentPatterns(const PercentPatterns&) = delete;
  PercentPatterns& operator=(const PercentPatterns&) = delete;

  // The percentage of the first pattern that matches (leftmost match), or nullopt, also when
  // the digits are too many for the integer type.
  std::optional<int64_t> Find(std::string_view line) const;

 private:
  const std::unique_ptr<const re2::RE2> spaced_, leading_, trailing_;
};

// Turns the lines of rsync's standard output into reports: "传输文件: <line>" for each
// transferred file and "已传输 N 个文件" for every tenth; the line with its percentage when the
// percentage differs from the last one reported; and statistics lines (holding "bytes",
// "files", "total size" or "speedup") with percent -1. One per stream.
class OutputParser {
 public:
  explicit OutputParser(const ProgressCallback& progress) : reporter_(progress) {}

  void OnLine(std::string_view line);

  // Transferred files seen so far, counted also without a callback.
  int64_t files() const { return files_; }

 private:
  Reporter reporter_;
  const PercentPatterns patterns_;
  int64_t files_ = 0;
  int64_t last_percent_ = -1;
};

}  // namespace kyr
