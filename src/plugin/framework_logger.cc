/*
 * Turns a log call into one JSON line. StandardKeys fills a byte-ordered map with the fixed keys,
 * each value already encoded as JSON text. Format adds the key/value pairs to that map, and Render
 * joins it into the line. Log reads the clock and formats outside the lock, then hands the whole
 * line to the sink under mu_.
 */
#include "plugin/framework_logger.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "utils/fs.h"
#include "utils/json.h"

namespace kyr {
namespace {

// A value outside the five named levels leaves the switch and reads as "all".
std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "all";
}

void AppendDouble(std::string& out, double d) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

// Keys in byte order, each with its JSON value text.
using Record = std::map<std::string, std::string>;

// Values are stored already encoded, so Render copies them as they are; an empty name leaves
// @module out.
Record StandardKeys(LogLevel level, std::string_view name, const Time& when, std::string_view msg) {
  Record r;
  auto json_text = [](std::string_view s) {
    std::string out;
    AppendJsonString(out, s);
    return out;
  };
  r["@level"] = json_text(LevelName(level));
  r["@message"] = json_text(msg);
  r["@timestamp"] = json_text(FormatMicroTimestamp(when));
  if (!name.empty()) r["@module"] = json_text(name);
  return r;
}

// The line is still just "{" only before the first key, so every later key gets a comma before it.
std::string Render(const Record& r) {
  std::string line = "{";
  for (const auto& [key, value] : r) {
    if (line.size() > 1) line += ',';
    AppendJsonString(line, key);
    line += ':';
    line += value;
  }
  line += "}\n";
  return line;
}

}  // namespace

// Only the double case can fail, and it returns before appending anything.
bool JsonLogValue::AppendJson(std::string& out) const {
  if (const auto* s = std::get_if<std::string>(&v_)) {
    AppendJsonString(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&v_)) {
    out += std::to_string(*i);
  } else if (const auto* u = std::get_if<uint64_t>(&v_)) {
    out += std::to_string(*u);
  } else if (const auto* b = std::get_if<bool>(&v_)) {
    out += *b ? "true" : "false";
  } else {
    double d = std::get<double>(v_);
    if (!std::isfinite(d)) return false;
    AppendDouble(out, d);
  }
  return true;
}

// Strings come back unescaped because Render escapes keys itself. A NaN or infinity, which
// AppendJson rejects, falls back to fmt's text, such as "nan".
std::string JsonLogValue::Text() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  std::string out;
  if (!AppendJson(out)) out = fmt::format("{}", std::get<double>(v_));
  return out;
}

FrameworkLogger::FrameworkLogger(int fd, std::string name)
    // A failing log stream has nowhere left to report to, so its error is dropped.
    : FrameworkLogger([fd](std::string_view s) { (void)WriteAll(fd, s); }, &Time::Now,
                      std::move(name)) {}

FrameworkLogger::FrameworkLogger(Sink sink, Clock clock, std::string name)
    : name_(std::move(name)), clock_(std::move(clock)), sink_(std::move(sink)) {}

std::string FrameworkLogger::Format(LogLevel level, std::string_view name, const Time& when,
                                    std::string_view msg, std::initializer_list<JsonLogValue> kv) {
  Record record = StandardKeys(level, name, when, msg);
  const JsonLogValue* it = kv.begin();
  size_t n = kv.size();
  auto add = [&](std::string key, const JsonLogValue& value) {
    std::string text;
    if (!value.AppendJson(text)) return false;
    record.insert_or_assign(std::move(key), std::move(text));
    return true;
  };
  bool serializable = true;
  // Even positions are keys and the items after them are values. i + 1 < n leaves an unpaired last
  // item for the next line: n = 3 pairs item 0 with item 1 and leaves item 2. A repeated key keeps
  // the later value.
  for (size_t i = 0; i + 1 < n && serializable; i += 2) serializable = add(it[i].Text(), it[i + 1]);
  if (serializable && n % 2 == 1) serializable = add("EXTRA_VALUE_AT_END", it[n - 1]);
  // The record is rebuilt, so no pair added before the failure remains; the @warn value is ready
  // JSON text, like every Record value.
  if (!serializable) {
    record = StandardKeys(level, name, when, msg);
    record["@warn"] = "\"logging contained values that don't serialize to json\"";
  }
  return Render(record);
}

void FrameworkLogger::Log(LogLevel level, std::string_view msg,
                          std::initializer_list<JsonLogValue> kv) {
  // The clock and Format run before the lock, so concurrent callers wait only for the sink call.
  std::string line = Format(level, name_, clock_(), msg, kv);
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string FormatMicroTimestamp(const Time& t) {
  // Shift to the zone's wall clock, then break down as UTC.
  int64_t local = t.unix_seconds() + t.offset_seconds();
  // Floor division: local = -1 gives days = -1 and secs = 86399, which is 1969-12-31T23:59:59.
  // Truncating division would give day 0 and a negative second count.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  // Nanoseconds are truncated to microseconds, so 999999999 shows as .999999 and never rounds into
  // the next second.
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                  secs / 60 % 60, secs % 60, t.nanos() / 1000);
  // An offset of -19800 becomes '-' and 05:30; any seconds left over in an offset are not shown.
  int off = t.offset_seconds();
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

}  // namespace kyr
