/*
 * Tests SpaceManager's admission arithmetic, reservation under contention, size estimates and
 * monitoring. Each test runs against a fake environment and clock, so it sets statfs figures,
 * failures and elapsed time itself and reads back the monitoring lines the manager emits. The
 * fixture builds one manager on "/cache". Table-driven monitoring tests build a fresh manager for
 * each case, because samples, the margin and the last alert time carry over from pass to pass.
 */
#include "rsync/scheduler/space_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "rsync/scheduler/test_fakes.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakeSpaceEnv;
using ::testing::IsEmpty;

class SpaceManagerTest : public ::testing::Test {
 protected:
  // Blocks of 1,000 bytes, 1,000,000 blocks in total and 100,000 available. That is a
  // 1,000,000,000-byte total, with 90,000,000 bytes usable under the default 0.1 margin.
  SpaceManagerTest() { env_.Set(1000, 1000000, 100000); }  // 100,000,000 bytes available.

  TaskInfo WithSource(const std::string& src) {
    TaskInfo t;
    t.Src = src;
    return t;
  }

  FakeSpaceEnv env_;
  FakeClock clock_;
  // The manager reads the fake clock at construction, so its alerts stay suppressed until the
  // clock is advanced past 300 seconds.
  SpaceManager space_{"/cache", &env_, &clock_};
};

TEST_F(SpaceManagerTest, CheckSpaceAdmitsExactlyTheUsableBytes) {
  // 100,000,000 available, 10% held back, 10,000,000 registered: 80,000,000 usable.
  space_.RegisterTask("a", 4000000);
  space_.RegisterTask("b", 6000000);
  EXPECT_TRUE(space_.CheckSpace(80000000).ok());
  Status refused = space_.CheckSpace(80000001);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "空间不足: 需要 80000001 字节, 可用 80000000 字节");

  space_.UnregisterTask("b");
  space_.UnregisterTask("unknown");
  EXPECT_EQ(space_.RegisteredTotal(), 4000000);
  // After "b" is removed, 90,000,000 − 4,000,000 = 86,000,000 usable, so exactly that request
  // fits. Unregistering "unknown" changed nothing.
  EXPECT_TRUE(space_.CheckSpace(86000000).ok());
}

TEST_F(SpaceManagerTest, UsableSpaceCanBeNegative) {
  // This size exceeds the 90,000,000 usable bytes, which drives the usable figure negative.
  space_.RegisterTask("a", 95000000);
  Status s = space_.CheckSpace(0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "空间不足: 需要 0 字节, 可用 -5000000 字节");
}

TEST_F(SpaceManagerTest, StatFsFailureRefusesAdmission) {
  env_.Fail();
  // Both paths prefix the statfs failure with the same text. A refused Reserve registers nothing,
  // so the total stays 0.
  for (Status s : {space_.CheckSpace(1), space_.Reserve("a", 1)}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "获取磁盘空间失败: statfs /cache: Input/output error");
  }
  EXPECT_EQ(space_.RegisteredTotal(), 0);
}

TEST_F(SpaceManagerTest, ConcurrentReservationsNeverOvercommit) {
  // 1,000 one-byte blocks available with margin 0.1 leave 900 usable, so only three 300-byte
  // reservations can fit. Reserve's single exclusive lock makes the count exactly three in any
  // thread order.
  env_.Set(1, 1000, 1000);  // 900 usable.
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      if (space_.Reserve("task-" + std::to_string(i), 300).ok()) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_EQ(space_.RegisteredTotal(), 900);
}

TEST_F(SpaceManagerTest, ReserveReplacesTheTasksOwnSize) {
  env_.Set(1, 1000, 1000);
  ASSERT_TRUE(space_.Reserve("a", 500).ok());
  // The second reservation for "a" ignores its own 500 bytes, so 900 ≤ 900 fits. Afterwards "b"
  // has 900 − 900 = 0 usable.
  EXPECT_TRUE(space_.Reserve("a", 900).ok());
  EXPECT_EQ(space_.RegisteredTotal(), 900);
  Status s = space_.Reserve("b", 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "空间不足: 需要 1 字节, 可用 0 字节");
}

TEST_F(SpaceManagerTest, RemoteEstimatesFollowThePathWords) {
  struct Case {
    std::string src;
    int64_t want;
  } cases[] = {
      {"u@h:/var/log/app", 1073741824},
      {"u@h:/home/u/MyProjects", 524288000},
      {"u@h:/srv/www", 104857600},
      {"u@h:/src/database", 1073741824},  // The first group wins.
      {"u@h:/blog", 1073741824},
      {"u@h:/BACKUP", 1073741824},
      {"u@h:/opt/Workspace", 524288000},
      {"h:/no/at/sign", 1073741824},  // Not remote: a local path that does not exist.
      {":x@h", 1073741824},           // Remote by the test, but no ":" after the "@".
  };
  // "/blog" falls into the 1 GiB group because it contains "log". "h:/no/at/sign" has no '@', so
  // it is stat'ed as a missing local path and falls back to the default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    EXPECT_EQ(space_.EstimateTaskSize(WithSource(c.src)), c.want);
  }
}

TEST_F(SpaceManagerTest, LocalEstimatesWalkTheTreeWithoutFollowingLinks) {
  kyr::testing::TempDir dir;
  const std::string root = dir.Join("tree");
  ASSERT_TRUE(MkdirAll(root + "/a/b", 0755).ok());
  kyr::testing::WriteTextFile(root + "/one", std::string(100, 'x'));
  kyr::testing::WriteTextFile(root + "/a/two", std::string(20, 'x'));
  kyr::testing::WriteTextFile(root + "/a/b/three", std::string(3, 'x'));
  const std::string target = root + "/one";  // 15 bytes of link text.
  ASSERT_EQ(::symlink(target.c_str(), (root + "/a/link").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), dir.Join("dirlink").c_str()), 0);

  const int64_t link_size = static_cast<int64_t>(target.size());
  // 100 + 20 + 3 = 123 bytes of file contents, plus the link inside the tree counted at its text
  // length rather than the size of the file it points to.
  EXPECT_EQ(space_.EstimateTaskSize(WithSource(root)), 123 + link_size);
  EXPECT_EQ(space_.EstimateTaskSize(WithSource(root + "/a/two")), 20);
  // stat follows dirlink to a directory, and the walk is expected to count the link at the root as
  // its text, the length of root, instead of descending.
  EXPECT_EQ(space_.EstimateTaskSize(WithSource(dir.Join("dirlink"))),
            static_cast<int64_t>(root.size()));

  // The estimate is cached by source path, even when the tree changes.
  kyr::testing::WriteTextFile(root + "/more", std::string(1000, 'x'));
  // The 1,000 new bytes are not seen, because the first result is served from the cache.
  EXPECT_EQ(space_.EstimateTaskSize(WithSource(root)), 123 + link_size);
}

TEST_F(SpaceManagerTest, KnownSizeAnswersLaterEstimates) {
  space_.SetCachedEstimate("u@h:/var/log", 42);
  // Without the cached value, the word "log" would have given 1 GiB.
  EXPECT_EQ(space_.EstimateTaskSize(WithSource("u@h:/var/log")), 42);
}

// Monitoring. Figures use one-MiB blocks so that the GB texts show.
class SpaceMonitorTest : public SpaceManagerTest {
 protected:
  static constexpr int64_t kMiB = 1 << 20;
};

TEST_F(SpaceMonitorTest, AlertsAboveTheThresholdAtMostEveryFiveMinutes) {
  // 1,000 MiB available, of which 900 MiB is usable. Used is 22,500 − 900 = 21,600 MiB, a usage of
  // 0.96, which is CRITICAL because it is above 0.95. 21,600 / 1,024 = 21.09 GB and 22,500 / 1,024
  // = 21.97 GB.
  env_.Set(kMiB, 22500, 1000);  // 900 MiB usable of 22,500: usage 0.96.
  space_.MonitorSpaceUsage();
  EXPECT_THAT(env_.TakeLines(), IsEmpty()) << "no alert within 300 s of construction";

  const std::string critical =
      "[CRITICAL] 磁盘空间告警: 使用率 96.0% (已用: 21.09 GB / 总计: 21.97 GB)\n";
  clock_.Advance(std::chrono::seconds(301));
  space_.MonitorSpaceUsage();
  EXPECT_THAT(env_.TakeLines(), ElementsAre(critical));
  // Exactly 300 seconds after the last alert is still inside the interval, because only a gap
  // longer than 300 seconds allows another alert.
  clock_.Advance(std::chrono::seconds(300));
  space_.MonitorSpaceUsage();
  EXPECT_THAT(env_.TakeLines(), IsEmpty());
  clock_.Advance(std::chrono::seconds(1));
  space_.MonitorSpaceUsage();
  EXPECT_THAT(env_.TakeLines(), ElementsAre(critical));
}

TEST_F(SpaceMonitorTest, AlertLevelAndThreshold) {
  struct Case {
    int64_t blocks;
    double threshold;
    std::string want;  // Empty: no alert.
  } cases[] = {
      {18000, 0.8, "[WARNING] 磁盘空间告警: 使用率 95.0% (已用: 16.70 GB / 总计: 17.58 GB)\n"},
      {4500, 0.8, ""},  // Usage exactly at the threshold.
      {4500, 0.5, "[WARNING] 磁盘空间告警: 使用率 80.0% (已用: 3.52 GB / 总计: 4.39 GB)\n"},
  };
  // 18,000 blocks: used 17,100, usage 0.95, which is not above 0.95 and so only WARNING. 4,500
  // blocks: 3,600 / 4,500 = 0.8, which is not above 0.8, so there is no alert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    SpaceManager space("/cache", &env_, &clock_);
    ASSERT_TRUE(space.SetAlertThreshold(c.threshold).ok());
    env_.Set(kMiB, c.blocks, 1000);
    // The clock is shared and keeps moving, but each new manager starts its interval at its own
    // construction, so 301 seconds always suffices.
    clock_.Advance(std::chrono::seconds(301));
    space.MonitorSpaceUsage();
    std::vector<std::string> lines = env_.TakeLines();
    if (c.want.empty()) {
      EXPECT_THAT(lines, IsEmpty());
    } else {
      EXPECT_THAT(lines, ElementsAre(c.want));
    }
  }
}

TEST_F(SpaceMonitorTest, MarginFollowsTheAverageUsageOfTenSamples) {
  struct Case {
    int64_t available;  // Of 90,000 blocks; 90% of it is usable.
    double margin;
    std::string line;
  } cases[] = {
      {9000, 0.2, "动态调整缓冲区: 使用率 91.0%, 缓冲区调整为 20.0%\n"},
      {10000, 0.15, "动态调整缓冲区: 使用率 90.0%, 缓冲区调整为 15.0%\n"},
      {30000, 0.1, "动态调整缓冲区: 使用率 70.0%, 缓冲区调整为 10.0%\n"},
      {70000, 0.1, "动态调整缓冲区: 使用率 30.0%, 缓冲区调整为 10.0%\n"},
      {71000, 0.05, "动态调整缓冲区: 使用率 29.0%, 缓冲区调整为 5.0%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    SpaceManager space("/cache", &env_, &clock_);
    // Usable is 90% of available and used is the rest. For example, 9,000 available gives 8,100
    // usable, so used is 81,900, usage 0.91 and margin 0.2. 10,000 gives exactly 0.9, 30,000 gives
    // 0.7 and 70,000 gives 0.3, each landing on the edge of the next band down because the bounds
    // are strict.
    env_.Set(1, 90000, c.available);
    for (int i = 0; i < 9; ++i) space.MonitorSpaceUsage();
    // Nine samples are too few to adjust the margin. No alert appears because the clock has not
    // moved past 300 seconds.
    EXPECT_THAT(env_.TakeLines(), IsEmpty());
    EXPECT_EQ(space.GetCurrentBufferRatio(), 0.1);
    space.MonitorSpaceUsage();
    EXPECT_THAT(env_.TakeLines(), ElementsAre(c.line));
    EXPECT_EQ(space.GetCurrentBufferRatio(), c.margin);
  }
}

TEST_F(SpaceMonitorTest, NewMarginAppliesToAdmission) {
  env_.Set(1, 90000, 71000);
  for (int i = 0; i < 10; ++i) space_.MonitorSpaceUsage();
  ASSERT_EQ(space_.GetCurrentBufferRatio(), 0.05);
  // With margin 0.05, usable is 95% of 71,000 = 67,450, and equality fits.
  EXPECT_TRUE(space_.CheckSpace(67450).ok());  // 95% of 71,000.
  EXPECT_FALSE(space_.CheckSpace(67451).ok());
}

TEST_F(SpaceMonitorTest, HistoryKeepsTheNewestHundredSamples) {
  std::vector<Time> taken;
  for (int i = 0; i < 101; ++i) {
    taken.push_back(clock_.Now());
    // 101 passes against a limit of 100 samples, so the first sample is dropped and taken[1]
    // through taken[100] remain.
    space_.MonitorSpaceUsage();
    clock_.Advance(std::chrono::seconds(1));
  }
  std::vector<SpaceStat> stats = space_.GetSpaceStats();
  ASSERT_EQ(stats.size(), 100u);
  EXPECT_EQ(stats.front().Timestamp, taken[1]);
  EXPECT_EQ(stats.back().Timestamp, taken[100]);
  // Usage 0.91 moved the margin to 0.2 at the tenth pass; later samples show it.
  const SpaceStat& s = stats.back();
  EXPECT_EQ(s.TotalSpace, 1000000000);
  EXPECT_EQ(s.FreeSpace, 80000000);
  // Total 1,000,000,000 with margin 0.2 leaves 80,000,000 usable, so 920,000,000 counts as used.
  EXPECT_EQ(s.UsedSpace, 920000000);
  EXPECT_EQ(s.BufferRatio, 0.2);
  // stats[7] is the ninth pass (taken[8]), recorded before the tenth pass raised the margin.
  EXPECT_EQ(stats[7].FreeSpace, 90000000);
  EXPECT_EQ(stats[7].BufferRatio, 0.1);
}

TEST_F(SpaceMonitorTest, FailingStatFsSkipsTheSample) {
  env_.Fail();
  // Recording and the alert check both stop at the failing statfs, and the margin check has fewer
  // than ten samples, so nothing is emitted.
  space_.MonitorSpaceUsage();
  EXPECT_THAT(space_.GetSpaceStats(), IsEmpty());
  EXPECT_THAT(env_.TakeLines(), IsEmpty());
}

TEST_F(SpaceMonitorTest, AlertThresholdMustLieStrictlyBetweenZeroAndOne) {
  // Both bounds are excluded, so 0 and 1 fail along with values outside the range.
  for (double bad : {0.0, 1.0, -0.5, 2.0}) {
    SCOPED_TRACE(bad);
    Status s = space_.SetAlertThreshold(bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "告警阈值必须在0到1之间");
  }
  EXPECT_TRUE(space_.SetAlertThreshold(0.5).ok());
}

}  // namespace
}  // namespace kyr
