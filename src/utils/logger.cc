/*
 * Turns log records into single text lines and hands them to a sink. `LogValue` writes keys raw
 * and wraps values in quotes when needed. `Format` builds the whole line, and `Log` drops records
 * below the minimum level, then calls the sink under the mutex. The fd constructor wraps
 * `WriteAll` in a sink.
 */
#include "utils/logger.h"

#include "utils/fs.h"

namespace kyr {
namespace {

// Only blank, tab, CR and LF trigger quotes. Since nothing is escaped, an embedded quote or line
// feed passes through unchanged.
bool NeedsQuotes(std::string_view s) {
  return s.find_first_of(" \t\n\r") != std::string_view::npos;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += s;
  }
}

// Each tag is seven characters, with shorter names padded by a trailing blank, so messages start
// in the same column.
std::string_view LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "[TRACE]";
    case LogLevel::kDebug:
      return "[DEBUG]";
    case LogLevel::kInfo:
      return "[INFO] ";
    case LogLevel::kWarn:
      return "[WARN] ";
    case LogLevel::kError:
      return "[ERROR]";
  }
  return "[?????]";
}

}  // namespace

// A list prints like `[a, "b c", d]`: each element is quoted on its own when needed, never the
// brackets or separators.
void LogValue::AppendTo(std::string& out) const {
  if (!is_list_) {
    AppendMaybeQuoted(out, text_);
    return;
  }
  out += '[';
  for (size_t i = 0; i < list_.size(); ++i) {
    if (i > 0) out += ", ";
    AppendMaybeQuoted(out, list_[i]);
  }
  out += ']';
}

// Plain key text is never quoted, but a list key still goes through `AppendTo`.
void LogValue::AppendRaw(std::string& out) const {
  if (is_list_) {
    AppendTo(out);
  } else {
    out += text_;
  }
}

Logger::Logger(std::string name, int fd, LogLevel min_level)
    // A failing log stream has nowhere left to report to, so its error is dropped.
    : Logger(
          std::move(name), [fd](std::string_view s) { (void)WriteAll(fd, s); }, min_level) {}

Logger::Logger(std::string name, Sink sink, LogLevel min_level)
    : name_(std::move(name)), min_level_(min_level), sink_(std::move(sink)) {}

std::string Logger::Format(LogLevel level, std::string_view name, std::string_view msg,
                           std::initializer_list<LogValue> kv) {
  std::string line;
  line.reserve(64 + msg.size());
  line += LevelTag(level);
  line += ' ';
  line += name;
  line += ": ";
  line += msg;
  // Pairs are taken at indexes 0,1 then 2,3 and so on. With three values the loop runs only for
  // i=0, since 1+1<3 but 2+1 is not. The odd third value then lands under `EXTRA_VALUE_AT_END`.
  if (kv.size() > 0) {
    line += ':';
    const LogValue* it = kv.begin();
    size_t n = kv.size();
    for (size_t i = 0; i + 1 < n; i += 2) {
      line += ' ';
      it[i].AppendRaw(line);
      line += '=';
      it[i + 1].AppendTo(line);
    }
    if (n % 2 == 1) {
      line += " EXTRA_VALUE_AT_END=";
      it[n - 1].AppendTo(line);
    }
  }
  line += '\n';
  return line;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogValue> kv) {
  // The level check comes before formatting, so dropped records build no string.
  if (level < min_level_) return;
  std::string line = Format(level, name_, msg, kv);
  // Formatting happens outside the lock; only the sink call is serialized.
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string FieldText(std::string_view s) { return std::string(s); }
std::string FieldText(bool b) { return b ? "true" : "false"; }

// Fields are joined unquoted, so {"x y","false","7"} gives `{x y false 7}`. The logger later
// quotes the whole text because it contains a blank.
std::string StructText(std::initializer_list<std::string> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ' ';
    first = false;
    out += f;
  }
  out += '}';
  return out;
}

}  // namespace kyr
