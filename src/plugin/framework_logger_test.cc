/*
 * Checks Format's exact output. The cases cover key order and escaping, level names with a module
 * and an unpaired value, the fallback for non-finite numbers, repeated keys, timestamps across
 * zones and dates, and one sink call per record. Every record test uses kWhen, so its timestamp
 * text recurs in each expectation.
 */
#include "plugin/framework_logger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kyr {
namespace {

// 2025-03-01T14:05:09.042123789 at UTC+08:00.
const Time kWhen(1740809109, 42123789, 8 * 3600);

// Keys sort by bytes, so "@" keys come first and "Alpha" precedes "beta". The Error is written as
// its message, the largest uint64_t keeps its full value, and nanoseconds 042123789 are truncated
// to 042123.
TEST(FrameworkLoggerTest, KeysInByteOrderWithEscapes) {
  EXPECT_EQ(FrameworkLogger::Format(
                LogLevel::kInfo, "", kWhen, "a <b> & c",
                {"zeta", "v<1>", "Alpha", int64_t{-3}, "beta", true, "err", Error("boom: \"x\""),
                 "n", uint64_t{18446744073709551615u}, "f", 0.5}),
            R"({"@level":"info","@message":"a \u003cb\u003e \u0026 c",)"
            R"("@timestamp":"2025-03-01T14:05:09.042123+08:00","Alpha":-3,"beta":true,)"
            R"("err":"boom: \"x\"","f":0.5,"n":18446744073709551615,"zeta":"v\u003c1\u003e"})"
            "\n");
}

// 42 is not a named level, so it reads as "all". The unpaired "leftover" goes under
// EXTRA_VALUE_AT_END, which sorts before "count".
TEST(FrameworkLoggerTest, LevelsModuleAndOddArguments) {
  struct Case {
    LogLevel level;
    const char* name;
  } cases[] = {{LogLevel::kTrace, "trace"},
               {LogLevel::kDebug, "debug"},
               {LogLevel::kWarn, "warn"},
               {LogLevel::kError, "error"},
               {static_cast<LogLevel>(42), "all"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FrameworkLogger::Format(c.level, "stdio", kWhen, "m", {"count", 1, "leftover"}),
              std::string(R"({"@level":")") + c.name +
                  R"(","@message":"m","@module":"stdio",)"
                  R"("@timestamp":"2025-03-01T14:05:09.042123+08:00",)"
                  R"("EXTRA_VALUE_AT_END":"leftover","count":1})"
                  "\n");
  }
}

// The valid pair "a":"x" is lost too, because the fallback keeps only the standard keys.
TEST(FrameworkLoggerTest, UnserializableValueFallsBackToStandardKeys) {
  for (double bad : {std::nan(""), double{INFINITY}}) {
    EXPECT_EQ(FrameworkLogger::Format(LogLevel::kError, "", kWhen, "m", {"a", "x", "bad", bad}),
              R"({"@level":"error","@message":"m","@timestamp":"2025-03-01T14:05:09.042123+08:00",)"
              R"("@warn":"logging contained values that don't serialize to json"})"
              "\n");
  }
}

TEST(FrameworkLoggerTest, LaterPairWinsForARepeatedKey) {
  EXPECT_EQ(FrameworkLogger::Format(LogLevel::kInfo, "", kWhen, "m", {"k", 1, "k", 2}),
            R"({"@level":"info","@message":"m","@timestamp":"2025-03-01T14:05:09.042123+08:00",)"
            R"("k":2})"
            "\n");
}

// 951782400 is midnight UTC on 2000-02-29, so +01:00 gives 01:00 that day. -1 checks the day
// before the epoch, and 999 ns truncate to zero microseconds.
TEST(FrameworkLoggerTest, TimestampZones) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time(0, 999, 0), "1970-01-01T00:00:00.000000Z"},
      {Time(1740809109, 999999999, -(5 * 3600 + 30 * 60)), "2025-03-01T00:35:09.999999-05:30"},
      {Time(-1, 0, 0), "1969-12-31T23:59:59.000000Z"},
      {Time(951782400, 0, 3600), "2000-02-29T01:00:00.000000+01:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMicroTimestamp(c.t), c.text);
}

// Two calls must give exactly two sink calls; the Debug call with no pairs is only counted, not
// compared.
TEST(FrameworkLoggerTest, EachRecordIsOneSinkCall) {
  std::vector<std::string> lines;
  FrameworkLogger log([&](std::string_view s) { lines.emplace_back(s); }, [] { return kWhen; });
  log.Trace("plugin received interrupt signal, ignoring", "count", uint64_t{3});
  log.Debug("stdio EOF, exiting copy loop");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"@level":"trace","@message":"plugin received interrupt signal, ignoring",)"
            R"("@timestamp":"2025-03-01T14:05:09.042123+08:00","count":3})"
            "\n");
}

}  // namespace
}  // namespace kyr
