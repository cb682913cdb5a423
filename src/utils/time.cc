/*
 * Converts between Time values and text: RFC 3339 with nanoseconds, log and view timestamps, and
 * duration strings. Calendar math runs on int64 seconds, with DaysFromCivil mapping a date to days
 * since 1970-01-01 and CivilFromSeconds mapping back, so no formatter depends on the local zone.
 * The zone enters only through FromUnixLocal, which stores the offset in effect at that instant.
 * Formatters print the wall clock at unix_seconds plus offset_seconds. The unset Time is tied to
 * 0001-01-01T00:00:00Z: FormatRFC3339Nano prints that text for it, and parsing that instant yields
 * the unset value.
 */
#include "utils/time.h"

#include <fmt/format.h>

#include <ctime>

namespace kyr {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end of a year. Worked: 1970-01-01 gives
  // y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t s) {
  // Division truncates toward zero, so negative seconds are moved back one day. Example: -1 gives
  // days -1 and rem 86399, which is 1969-12-31 23:59:59.
  int64_t days = s / kSecondsPerDay;
  int64_t rem = s % kSecondsPerDay;
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// The Unix time of 0001-01-01T00:00:00Z, the unset value's instant.
const int64_t kUnsetUnix = DaysFromCivil(1, 1, 1) * kSecondsPerDay;

std::string DateTime(const Time& t, char sep) {
  // Adds the offset first, so the fields are the local wall clock and not UTC.
  Civil c = CivilFromSeconds(t.unix_seconds() + t.offset_seconds());
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

std::string Offset(int32_t offset, bool z_for_zero) {
  if (offset == 0 && z_for_zero) return "Z";
  char sign = offset < 0 ? '-' : '+';
  int32_t a = offset < 0 ? -offset : offset;
  // Seconds inside the offset are dropped: -19800 prints as "-05:30".
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

bool Digits(std::string_view s, size_t pos, size_t n, unsigned* out) {
  // Fails when fewer than n characters remain, so callers can read past the end without their own
  // length checks.
  if (pos + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  *out = v;
  return true;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysIn(unsigned y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; the caller validates the month first. 1900 is not leap and 2000 is.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

std::string FormatFixed(uint64_t v, int prec) {
  // v scaled by 10^prec, printed with trailing fraction zeros removed.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Pads the fraction to prec digits so leading zeros survive. Example: FormatFixed(1500, 3)
    // gives "1" and frac 500, "500" trimmed to "5", so "1.5".
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace

Time Time::Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is below one billion, so it fits int32_t.
  return FromUnixLocal(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::FromUnixLocal(int64_t unix_seconds, int32_t nanos) {
  time_t secs = static_cast<time_t>(unix_seconds);
  tm local;
  localtime_r(&secs, &local);
  // tm_gmtoff is the local zone's offset at that very instant, DST included.
  return Time(unix_seconds, nanos, static_cast<int32_t>(local.tm_gmtoff));
}

std::string FormatRFC3339Nano(const Time& t) {
  if (!t.IsSet()) return "0001-01-01T00:00:00Z";
  std::string out = DateTime(t, 'T');
  if (t.nanos() != 0) {
    std::string f = fmt::format("{:09d}", t.nanos());
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += Offset(t.offset_seconds(), true);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return Error(fmt::format("parsing time \"{}\" as RFC 3339: invalid time text", s));
  };
  unsigned year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return bad();
    for (size_t k = pos - start; k < 9; ++k) frac *= 10;
    nanos = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    // The pos + 3 test keeps s[pos + 3] in range; Digits checks the minutes itself.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The offset is subtracted from local time: 12:00 at -05:30 gives 17:30 UTC.
  int64_t unix_seconds = local - offset;
  // Any text naming 0001-01-01T00:00:00Z, with any offset, parses as the unset Time so that it
  // round-trips with FormatRFC3339Nano.
  if (unix_seconds == kUnsetUnix && nanos == 0) return Time();
  return Time(unix_seconds, nanos, offset);
}

std::string FormatLogTimestamp(const Time& t) {
  // Milliseconds are truncated; no offset is printed.
  return DateTime(t, ' ') + fmt::format(".{:03d}", t.nanos() / 1000000);
}

std::string FormatViewTime(const Time& t) {
  if (!t.IsSet()) return "0001-01-01T00:00:00+08:00";
  return DateTime(t, 'T') + Offset(t.offset_seconds(), false);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also handles the most negative int64_t without overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FormatFixed(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = FormatFixed(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000;
    uint64_t hours = secs / 3600;
    uint64_t minutes = secs % 3600 / 60;
    // Whole hours and minutes are removed, leaving seconds and nanoseconds. 3723.5 s gives hours
    // 1, minutes 2, rest 3500000000, printed as "1h2m3.5s".
    uint64_t rest = u - (hours * 3600 + minutes * 60) * 1000000000;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes print whenever hours do, so exactly one hour prints "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += FormatFixed(rest, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace kyr
