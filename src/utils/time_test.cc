/*
 * Tests the time helpers: RFC 3339 formatting and parsing, including a round trip, the view and
 * log texts, the local offset that Time::Now picks up from TZ, and the duration text.
 */
#include "utils/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kyr {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2025-03-01T14:05:09 at +08:00.
constexpr int64_t kInstant = 1740809109;

TEST(TimeTest, FormatsRfc3339WithTrimmedFractionAndZoneOffset) {
  // 42500000 ns is 0.042500000 s, so trailing zeros are trimmed to ".0425".
  EXPECT_EQ(FormatRFC3339Nano(Time(kInstant, 42500000, 8 * 3600)),
            "2025-03-01T14:05:09.0425+08:00");
  EXPECT_EQ(FormatRFC3339Nano(Time(kInstant, 0, 8 * 3600)), "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(FormatRFC3339Nano(Time(kInstant, 1, 0)), "2025-03-01T06:05:09.000000001Z");
  // With a -05:30 offset, 06:05:09 UTC shows as 00:35:09 local time.
  EXPECT_EQ(FormatRFC3339Nano(Time(kInstant, 0, -(5 * 3600 + 30 * 60))),
            "2025-03-01T00:35:09-05:30");
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, ParsesWhatItFormats) {
  // One second past the instant the unset value prints as, this must parse back as a set Time and
  // not as Time().
  for (Time t : {Time(kInstant, 42500000, 8 * 3600), Time(kInstant, 999999999, 0),
                 Time(0, 0, -3600), Time(-62135596800 + 1, 0, 0), Time()}) {
    std::string text = FormatRFC3339Nano(t);
    SCOPED_TRACE(text);
    Result<Time> back = ParseRFC3339(text);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, t);
  }
}

TEST(TimeTest, RefusesTextThatIsNotRfc3339) {
  for (const char* text :
       {"", "2025-03-01", "2025-03-01 14:05:09Z", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T14:05:09", "2025-03-01T14:05:09.Z",
        "2025-03-01T14:05:09+0800", "2025-03-01T14:05:09Zx", "yesterday"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseRFC3339(text).ok());
  }
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z").ok());
}

TEST(TimeTest, ViewAndLogTexts) {
  // 42999999 ns must give ".042" in the log text, which shows that milliseconds are truncated, not
  // rounded.
  Time t(kInstant, 42999999, 8 * 3600);
  EXPECT_EQ(FormatViewTime(t), "2025-03-01T14:05:09+08:00");
  EXPECT_EQ(FormatViewTime(Time(kInstant, 0, 0)), "2025-03-01T06:05:09+00:00");
  EXPECT_EQ(FormatViewTime(Time()), "0001-01-01T00:00:00+08:00");
  EXPECT_EQ(FormatLogTimestamp(t), "2025-03-01 14:05:09.042");
}

TEST(TimeTest, NowCarriesTheLocalZoneOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // tzset makes the C library read the changed TZ before Now runs.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  Time t = Time::Now();
  EXPECT_EQ(t.offset_seconds(), 8 * 3600);
  // The earlier TZ, or its absence, is restored so that later tests see the original zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(DurationTest, FormatsLikeTheTaskLogExpects) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(12345), "12.345µs"},
      {nanoseconds(1500000), "1.5ms"},
      {milliseconds(1000), "1s"},
      {seconds(45), "45s"},
      {milliseconds(90500), "1m30.5s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(3) + milliseconds(4250), "2h3m4.25s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
}

}  // namespace
}  // namespace kyr
