/*
 * Tests for the display text of progress.cc: finding the latest update in a last-log line,
 * cleaning that line for a terminal, the status and plain lines, and RateTracker over a run of
 * views. View fills only the four fields those functions read. Each table case runs under
 * SCOPED_TRACE so a failing one is named.
 */
#include "host/ctl/progress.h"

#include <gtest/gtest.h>

#include "host/ctl/terminal_text.h"

namespace kyr::ctl {
namespace {

RsyncTaskInfo View(std::string status, std::string step, int64_t progress, std::string last_log) {
  RsyncTaskInfo v;
  v.Status = std::move(status);
  v.Step = std::move(step);
  v.Progress = progress;
  v.LastLog = std::move(last_log);
  return v;
}

TEST(ProgressTest, FindsTheLatestUpdateInALastLogLine) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<TransferProgress> want;
  } cases[] = {
      {"step line", "[进度: 45%]    1,048,576  45%   10.00MB/s    0:00:05",
       TransferProgress{"1,048,576", 45, "10.00MB/s", "0:00:05"}},
      {"with file counts",
       "[进度: 100%]   3,000,003 100%  953.67MB/s    0:00:00 (xfr#2, to-chk=0/4)",
       TransferProgress{"3,000,003", 100, "953.67MB/s", "0:00:00"}},
      {"updates separated by carriage returns: the last one",
       "[进度: 0%]   32,768   0%    0.00kB/s    0:00:00\r  1,048,576  45%    1.23GB/s    "
       "0:00:05 (xfr#1, to-chk=0/3)\r",
       TransferProgress{"1,048,576", 45, "1.23GB/s", "0:00:05"}},
      {"a message after the updates: the last update",
       "  10   1%  2.00kB/s    0:00:09\r  20   2%  4.00kB/s    0:00:08\rsending incremental",
       TransferProgress{"20", 2, "4.00kB/s", "0:00:08"}},
      {"no time", "      512  50%  100B/s", TransferProgress{"512", 50, "100B/s", ""}},
      {"a file name with a percent", "传输文件: dir/50% off.txt", std::nullopt},
      {"the closing line", "[进度: 100%] rsync completed", std::nullopt},
      {"bytes per second is no update",
       "sent 216 bytes  received 10,498 bytes  21,428.00 bytes/sec", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TransferProgress> got = ParseTransferProgress(c.line);
    // Presence is checked with ASSERT first, so the field checks below never read an empty
    // optional; a case expecting none just moves on.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->bytes, c.want->bytes);
    EXPECT_EQ(got->percent, c.want->percent);
    EXPECT_EQ(got->rate, c.want->rate);
    EXPECT_EQ(got->time, c.want->time);
  }
}

TEST(ProgressTest, LogLineTextIsOneCleanLine) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"blanks collapsed", "[进度: 45%]    1,048,576  45%   10.00MB/s",
       "[进度: 45%] 1,048,576 45% 10.00MB/s"},
      {"latest of several updates", "a  1%\r  b  2%\r\r  ", "b 2%"},
      {"escape sequences cannot reach the terminal", "传输文件: x\x1b]0;owned\x07\x1b[2J.txt",
       "传输文件: x ]0;owned [2J.txt"},
      {"invalid UTF-8 shown as such", "file \xff.txt", "file \xef\xbf\xbd.txt"},
      {"nothing", "   ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LogLineText(c.line), c.want);
  }
}

TEST(ProgressTest, StatusLineShowsBarStepRateAndLastLogWithinTheWidth) {
  struct Case {
    RsyncTaskInfo view;
    const char* rate;
    size_t width;
    std::string want;
  } cases[] = {
      {View("pending", "none", 0, "task created"), "", 80,
       "[>                   ]   0% waiting  task created"},
      {View("running", "src_to_center", 37, "传输文件: a/b"), "10.00MB/s", 80,
       "[=======>            ]  37% step 1/2  10.00MB/s  传输文件: a/b"},
      {View("running", "center_to_dst", 50, "step2 starting"), "", 80,
       "[==========>         ]  50% step 2/2  step2 starting"},
      {View("success", "none", 100, "task completed successfully"), "", 80,
       "[====================] 100% success  task completed successfully"},
      {View("running", "src_to_center", 140, ""), "", 80, "[====================] 100% step 1/2"},
      // Cut to the width without splitting a wide character.
      {View("running", "src_to_center", 1, "传输文件: 目录/文件"), "", 41,
       "[>                   ]   1% step 1/2  传"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Status-line cases have no name, so the expected line serves as the trace.
    std::string line = StatusLine(c.view, c.rate, c.width);
    EXPECT_EQ(line, c.want);
    // Checked apart from the exact text. In the last case the bar is 22 columns; with " ", "  1%",
    // a blank, "step 1/2" and two blanks the line reaches 38, and 传 makes 40. The next wide
    // character would reach 42, past 41, so it is dropped.
    EXPECT_LE(DisplayWidth(line), c.width);
  }
}

TEST(ProgressTest, PlainLineNamesProgressStepRateAndLastLog) {
  // PlainLine takes the rate as given rather than through RateTracker, and the log line's runs of
  // blanks collapse to single ones.
  EXPECT_EQ(PlainLine(View("running", "center_to_dst", 75, "  9  50%  1.00kB/s"), "1.00kB/s"),
            " 75% step 2/2 1.00kB/s: 9 50% 1.00kB/s");
  // A failed view shows its status word instead of a step, and an empty rate adds nothing between
  // the percent and the log.
  EXPECT_EQ(PlainLine(View("failed", "src_to_center", 1, "权限被拒绝"), ""),
            "  1% failed: 权限被拒绝");
}

// The first update sets 5.00MB/s and a file name keeps it. The move to center_to_dst clears it, an
// update with no time sets 7.00kB/s, and a view that is no longer running clears it again.
TEST(ProgressTest, RateIsKeptBetweenUpdatesAndForgottenWithTheStep) {
  RateTracker rates;
  EXPECT_EQ(rates.Update(View("running", "src_to_center", 10, "  10  20%  5.00MB/s  0:00:01")),
            "5.00MB/s");
  EXPECT_EQ(rates.Update(View("running", "src_to_center", 10, "传输文件: a/b")), "5.00MB/s");
  EXPECT_EQ(rates.Update(View("running", "center_to_dst", 50, "step2 starting")), "");
  EXPECT_EQ(rates.Update(View("running", "center_to_dst", 60, "  10  20%  7.00kB/s")), "7.00kB/s");
  EXPECT_EQ(rates.Update(View("success", "none", 100, "task completed successfully")), "");
}

}  // namespace
}  // namespace kyr::ctl
