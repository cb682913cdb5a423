// The process logger: plain-text, one line per record, shared by every thread.
//
// Line format: a 7-character level tag ("[INFO] ", "[ERROR]", ...), a blank, the logger name,
// ": ", the message and, when pairs are given, ":" followed by " key=value" for each pair.
// Values with a blank, tab or line break are wrapped in double quotes without escaping, so a
// multi-line value continues on the next lines. An odd argument count files the last value
// under EXTRA_VALUE_AT_END. Records below the minimum level are dropped.
//
// Thread-safety: every method may be called from any thread; each record is formatted first
// and then written with one write call under the logger's lock, so lines never interleave.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kyr {

enum class LogLevel { kTrace = 1, kDebug, kInfo, kWarn, kError };

// A type that has a default text form provides `std::string DefaultText(const T&)`, found by
// argument-dependent lookup; the logger then renders it as a record ("{a b c}").
template <typename T>
concept HasDefaultText = requires(const T& t) {
  { DefaultText(t) } -> std::convertible_to<std::string>;
};

// One key or value of a record, converted to its text form.
class LogValue {
 public:
  LogValue(std::string_view s) : text_(s) {}         // NOLINT: implicit conversions are the point.
  LogValue(const char* s) : text_(s) {}              // NOLINT
  LogValue(const std::string& s) : text_(s) {}       // NOLINT
  LogValue(bool b) : text_(b ? "true" : "false") {}  // NOLINT
  template <std::integral T>
  requires(!std::same_as<T, bool>) LogValue(T n) : text_(std::to_string(n)) {}     // NOLINT
  LogValue(const Error& e) : text_(e.message()) {}                                 // NOLINT
  LogValue(const Status& s) : text_(s.text()) {}                                   // NOLINT
  LogValue(const std::vector<std::string>& list) : list_(list), is_list_(true) {}  // NOLINT
  template <HasDefaultText T>
  LogValue(const T& record) : text_(DefaultText(record)) {}  // NOLINT

  // Appends the value as it appears after "key=".
  void AppendTo(std::string& out) const;
  // Appends the text unchanged (how keys are written).
  void AppendRaw(std::string& out) const;

 private:
  std::string text_;
  std::vector<std::string> list_;
  bool is_list_ = false;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;

  // Writes each record with one write(2) on fd; the descriptor stays owned by the caller.
  Logger(std::string name, int fd, LogLevel min_level = LogLevel::kInfo);
  // Hands each formatted record to sink (tests capture lines this way).
  Logger(std::string name, Sink sink, LogLevel min_level = LogLevel::kInfo);

  template <typename... A>
  void Trace(std::string_view msg, const A&... kv) {
    Log(LogLevel::kTrace, msg, {LogValue(kv)...});
  }
  template <typename... A>
  void Debug(std::string_view msg, const A&... kv) {
    Log(LogLevel::kDebug, msg, {LogValue(kv)...});
  }
  template <typename... A>
  void Info(std::string_view msg, const A&... kv) {
    Log(LogLevel::kInfo, msg, {LogValue(kv)...});
  }
  template <typename... A>
  void Warn(std::string_view msg, const A&... kv) {
    Log(LogLevel::kWarn, msg, {LogValue(kv)...});
  }
  template <typename... A>
  void Error(std::string_view msg, const A&... kv) {
    Log(LogLevel::kError, msg, {LogValue(kv)...});
  }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogValue> kv);

  // The full text of one record, line feed included (exposed for tests).
  static std::string Format(LogLevel level, std::string_view name, std::string_view msg,
                            std::initializer_list<LogValue> kv);

 private:
  const std::string name_;
  const LogLevel min_level_;
  std::mutex mu_;
  Sink sink_;  // Called only with mu_ held.
};

// Helpers for DefaultText implementations: "{" + fields joined by single blanks + "}".
std::string FieldText(std::string_view s);
inline std::string FieldText(const char* s) { return s; }
std::string FieldText(bool b);
template <std::integral T>
requires(!std::same_as<T, bool>) std::string FieldText(T n) { return std::to_string(n); }
std::string StructText(std::initializer_list<std::string> fields);

}  // namespace kyr
