/*
 * Tests the logger in two ways. A capturing sink checks exact line text and level filtering. A
 * pipe drained by a reader thread shows that records from many threads arrive whole.
 */
#include "utils/logger.h"

#include <gtest/gtest.h>

#include <thread>

namespace kyr {
namespace {

struct Rec {
  std::string a;
  bool b;
  int64_t n;
};
// Because `DefaultText` is found by argument-dependent lookup, a `Rec` can be passed straight in
// as a log value.
std::string DefaultText(const Rec& r) {
  return StructText({FieldText(r.a), FieldText(r.b), FieldText(r.n)});
}

class LoggerTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines;
  // The sink stores each formatted line, and the minimum level stays at the default `kInfo`.
  Logger log{"rsync", [this](std::string_view s) { lines.emplace_back(s); }};
};

TEST_F(LoggerTest, WritesTheExactLineFormat) {
  log.Info("plugin started");
  log.Error("missing --config argument");
  log.Warn("w", "k", "v");
  log.Error("failed to read config file", "error", Error("open /x: No such file or directory"));
  log.Info("n", "size", int64_t{-3}, "hostID", uint64_t{18446744073709551615u}, "ok", true);
  // After the message come three values: `k` and `v` form a pair, and `dangling` goes under
  // `EXTRA_VALUE_AT_END`.
  log.Info("odd", "k", "v", "dangling");
  log.Info("empty", "k", "");
  log.Info("list", "l", std::vector<std::string>{"a", "b c", "d"});
  log.Info("rec", "config", Rec{"x y", false, 7});
  log.Info("multi", "output", "line1\nline2");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], "[INFO]  rsync: plugin started\n");
  EXPECT_EQ(lines[1], "[ERROR] rsync: missing --config argument\n");
  EXPECT_EQ(lines[2], "[WARN]  rsync: w: k=v\n");
  EXPECT_EQ(lines[3],
            "[ERROR] rsync: failed to read config file: error=\"open /x: No such file or "
            "directory\"\n");
  EXPECT_EQ(lines[4], "[INFO]  rsync: n: size=-3 hostID=18446744073709551615 ok=true\n");
  EXPECT_EQ(lines[5], "[INFO]  rsync: odd: k=v EXTRA_VALUE_AT_END=dangling\n");
  EXPECT_EQ(lines[6], "[INFO]  rsync: empty: k=\n");
  EXPECT_EQ(lines[7], "[INFO]  rsync: list: l=[a, \"b c\", d]\n");
  EXPECT_EQ(lines[8], "[INFO]  rsync: rec: config=\"{x y false 7}\"\n");
  // The line feed inside the value is not escaped, so this record spans two physical lines.
  EXPECT_EQ(lines[9], "[INFO]  rsync: multi: output=\"line1\nline2\"\n");
}

TEST_F(LoggerTest, DropsRecordsBelowInfo) {
  log.Trace("t");
  log.Debug("d");
  log.Info("i");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[INFO]  rsync: i\n");
}

TEST(LoggerConcurrencyTest, RecordsFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string collected;
  // The reader drains the pipe while the writers run, so writes do not stall once the pipe buffer
  // fills. It stops when `read` returns 0 after the write end is closed.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, size_t(n));
  });
  {
    // The logger does not own `fds[1]`; the write end is closed explicitly after this block so the
    // reader sees end of file.
    Logger log("rsync", fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        // Each record is over 300 bytes. The loop below checks every line's prefix and suffix, so
        // any interleaving breaks a line.
        for (int i = 0; i < 200; ++i) log.Info("m", "t", t, "pad", std::string(300, 'x'));
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t count = 0, pos = 0;
  while (pos < collected.size()) {
    size_t nl = collected.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = collected.substr(pos, nl - pos);
    EXPECT_TRUE(line.starts_with("[INFO]  rsync: m: t=")) << line;
    EXPECT_TRUE(line.ends_with(" pad=" + std::string(300, 'x'))) << line;
    ++count;
    pos = nl + 1;
  }
  // 8 threads times 200 records each.
  EXPECT_EQ(count, 1600u);
}

}  // namespace
}  // namespace kyr
