// The serving frame's own logger: one JSON object per line, every level passed.
//
// A record holds "@level" ("trace", "debug", "info", "warn", "error"), "@message",
// "@timestamp" (local time with microseconds and the zone offset, "Z" for UTC), "@module" for a
// named logger, and one key per key/value pair; keys are written in byte order. Strings use the
// JSON escapes of utils/json.h ("<", ">" and "&" as unicode escapes). When a value has no JSON
// form (a NaN or infinite number), the record is written again with the standard keys only and
// "@warn". An odd argument count files the last value under EXTRA_VALUE_AT_END.
//
// Thread-safety: every method may be called from any thread; each record is formatted first and
// then written with one write call under the logger's lock, so records never interleave.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"
#include "utils/logger.h"
#include "utils/time.h"

namespace kyr {

// One key or value of a framework log record.
class JsonLogValue {
 public:
  JsonLogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT: implicit by design.
  JsonLogValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  JsonLogValue(const std::string& s) : v_(s) {}             // NOLINT
  JsonLogValue(bool b) : v_(b) {}                           // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) JsonLogValue(T n) : v_(static_cast<int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) JsonLogValue(T n) : v_(static_cast<uint64_t>(n)) {}  // NOLINT
  JsonLogValue(double d) : v_(d) {}                                                     // NOLINT
  JsonLogValue(const Error& e) : v_(e.message()) {}                                     // NOLINT
  JsonLogValue(const Status& s) : v_(s.text()) {}                                       // NOLINT

  // Appends the JSON form; false (and nothing appended) when the value has none.
  bool AppendJson(std::string& out) const;
  // The value as a plain text (how a key is written).
  std::string Text() const;

 private:
  std::variant<std::string, int64_t, uint64_t, bool, double> v_;
};

class FrameworkLogger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<Time()>;

  // Writes each record with one write(2) on fd (owned by the caller); name is "@module" when
  // not empty.
  explicit FrameworkLogger(int fd, std::string name = "");
  // Hands each record to sink and takes the time from clock (tests).
  FrameworkLogger(Sink sink, Clock clock, std::string name = "");

  template <typename... A>
  void Trace(std::string_view msg, const A&... kv) {
    Log(LogLevel::kTrace, msg, {JsonLogValue(kv)...});
  }
  template <typename... A>
  void Debug(std::string_view msg, const A&... kv) {
    Log(LogLevel::kDebug, msg, {JsonLogValue(kv)...});
  }
  template <typename... A>
  void Info(std::string_view msg, const A&... kv) {
    Log(LogLevel::kInfo, msg, {JsonLogValue(kv)...});
  }
  template <typename... A>
  void Warn(std::string_view msg, const A&... kv) {
    Log(LogLevel::kWarn, msg, {JsonLogValue(kv)...});
  }
  template <typename... A>
  void Error(std::string_view msg, const A&... kv) {
    Log(LogLevel::kError, msg, {JsonLogValue(kv)...});
  }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<JsonLogValue> kv);

  // The full text of one record, line feed included.
  static std::string Format(LogLevel level, std::string_view name, const Time& when,
                            std::string_view msg, std::initializer_list<JsonLogValue> kv);

 private:
  // Constant after construction.
  const std::string name_;
  const Clock clock_;

  std::mutex mu_;
  Sink sink_;  // Called only with mu_ held.
};

// "2006-01-02T15:04:05.000000+08:00": the time in its zone with microseconds, "Z" for UTC.
std::string FormatMicroTimestamp(const Time& t);

}  // namespace kyr
