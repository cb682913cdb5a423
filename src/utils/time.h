// Wall-clock time values with nanoseconds and the zone offset they were taken in, their text
// forms, and the duration text used in task logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr {

// An instant plus the UTC offset of the zone it is shown in, or the unset value.
// The unset value is written as 0001-01-01T00:00:00Z and reading that text yields it again.
class Time {
 public:
  Time() = default;  // Unset.
  Time(int64_t unix_seconds, int32_t nanos, int32_t offset_seconds)
      : sec_(unix_seconds), nsec_(nanos), offset_(offset_seconds), set_(true) {}

  // The current time in the machine's local zone.
  static Time Now();
  // The instant in the machine's local zone (its offset at that instant).
  static Time FromUnixLocal(int64_t unix_seconds, int32_t nanos);

  bool IsSet() const { return set_; }
  int64_t unix_seconds() const { return sec_; }
  int32_t nanos() const { return nsec_; }
  int32_t offset_seconds() const { return offset_; }

  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
  bool set_ = false;
};

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point) removed, and
// "Z" for offset zero: 2025-03-01T14:05:09.0425+08:00.
std::string FormatRFC3339Nano(const Time& t);
// Parses RFC 3339 (fraction optional, "Z" or ±hh:mm); 0001-01-01T00:00:00Z is the unset value.
Result<Time> ParseRFC3339(std::string_view text);

// "2025-03-01 14:05:09.042": local date and time with milliseconds, truncated.
std::string FormatLogTimestamp(const Time& t);
// "2025-03-01T14:05:09+08:00": seconds only, the offset always as ±hh:mm. The unset value
// prints as 0001-01-01T00:00:00+08:00.
std::string FormatViewTime(const Time& t);

// Duration text: "0s", "999ns", "1.5ms", "12.345µs", "45s", "1m30.5s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kyr
