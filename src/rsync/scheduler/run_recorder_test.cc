/*
 * Tests RunRecorder against a real TaskStore and task log in a temporary directory, driven by a
 * fake clock. The fixture adds a running record t1 with progress 1 and counts synced record writes
 * through CountingStoreEnv. That lets the tests tell progress applied in memory (Progress) from
 * progress saved to the file (Saved). The cases cover the percent mapping, progress that never
 * moves backwards, the line format, ordering under two concurrent reporters, and when the record
 * file is written.
 */
#include "rsync/scheduler/run_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "rsync/scheduler/test_fakes.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::WaitUntil;

// Counts the record files the store writes.
class CountingStoreEnv final : public StoreEnv {
 public:
  // The count is atomic because both the recorder's writer thread and the test thread can save
  // records.
  Status WriteFileSynced(const std::string& path, std::string_view data) override {
    ++writes;
    return StoreEnv::WriteFileSynced(path, data);
  }
  std::atomic<int> writes{0};
};

class RunRecorderTest : public ::testing::Test {
 protected:
  // env_ is declared before store_, so the pointer handed to the store is to a constructed object.
  RunRecorderTest() : store_(dir_.Join("tasks"), &env_) {
    TaskInfo t;
    t.ID = "t1";
    t.Status = "running";
    t.Progress = 1;
    store_.Add(t);
  }

  std::unique_ptr<RunRecorder> NewRecorder(RunRecorder::Options options = {}) {
    Result<std::unique_ptr<TaskLogFile>> log = TaskLogFile::Open(dir_.Join("logs"), "t1");
    EXPECT_TRUE(log.ok());
    return std::make_unique<RunRecorder>(store_, "t1", std::move(log).value(), clock_, options);
  }
  std::string LogText() { return kyr::testing::ReadTextFile(dir_.Join("logs/t1/task.log")); }
  // Saved decodes the record file, so it shows what is on disk rather than what is in memory.
  TaskInfo Saved() { return *DecodeTaskFile(*ReadFile(dir_.Join("tasks/task-t1.json"))); }
  int64_t Progress() { return store_.Get("t1")->Progress; }

  kyr::testing::TempDir dir_;
  CountingStoreEnv env_;
  FakeClock clock_;
  TaskStore store_;
};

TEST(StepProgressTest, MapsPercentOntoTheStepsHalf) {
  struct Case {
    int step;
    int64_t percent;
    int64_t want;
  } cases[] = {
      {1, -1, 0},   {1, 0, 0},   {1, 1, 1},  {1, 3, 1},   {1, 4, 2},
      {1, 100, 50}, {2, -1, 50}, {2, 0, 50}, {2, 37, 68}, {2, 100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step << " percent " << c.percent);
    EXPECT_EQ(StepProgress(c.step, c.percent), c.want);
  }
}

TEST_F(RunRecorderTest, ProgressNeverMovesBackwardsWithinAStep) {
  auto recorder = NewRecorder();
  struct Report {
    int64_t percent;
    int64_t want;
  };
  auto play = [&](int step, int64_t start, std::initializer_list<Report> reports) {
    recorder->BeginStep(step, start);
    for (const Report& r : reports) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " percent " << r.percent);
      recorder->OnProgress(r.percent, "line");
      recorder->Settle();
      EXPECT_EQ(Progress(), r.want);
    }
  };
  // A line without a percentage keeps what was reached; a lower percentage (rsync rescanning)
  // does not move progress back.
  play(1, 1, {{-1, 1}, {0, 1}, {45, 22}, {-1, 22}, {30, 22}, {60, 30}, {100, 50}});
  // Step 2 starts from 50: 10% gives 55, and 5% would give 52, so progress stays at 55.
  play(2, 50, {{-1, 50}, {10, 55}, {-1, 55}, {5, 55}, {100, 100}});
}

TEST_F(RunRecorderTest, LogLinesCarryStampStepAndPercent) {
  {
    auto recorder = NewRecorder();
    recorder->Log("任务开始: t1");
    recorder->BeginStep(1, 1);
    recorder->OnProgress(37, "  1,048,576  37%   10.00MB/s    0:00:05");
    recorder->OnProgress(-1, "传输文件: dir/a.txt");
    // After 1999 ms on the fake clock the last line is stamped 14:05:11.041, while the earlier
    // lines share the starting time.
    clock_.Advance(std::chrono::milliseconds(1999));
    recorder->BeginStep(2, 50);
    // The embedded newline is written as it is, so this one entry spans two lines of the file.
    recorder->OnProgress(-1, "two\nlines");
  }
  EXPECT_EQ(LogText(),
            "[2025-03-01 14:05:09.042] 任务开始: t1\n"
            "[2025-03-01 14:05:09.042] STEP 1 [进度: 37%]   1,048,576  37%   10.00MB/s    0:00:05\n"
            "[2025-03-01 14:05:09.042] STEP 1 传输文件: dir/a.txt\n"
            "[2025-03-01 14:05:11.041] STEP 2 two\nlines\n");
  // Only the destructor's final pass applied the last line's text, since no Settle was called.
  EXPECT_EQ(store_.Get("t1")->LastLog, "two\nlines");
}

TEST_F(RunRecorderTest, ConcurrentReportsKeepEveryLineInOrder) {
  constexpr int kLines = 5000;
  {
    // Tiny intervals and 4 KiB batches force many writer passes while both readers are still
    // reporting.
    auto recorder = NewRecorder({.apply_interval = std::chrono::milliseconds(1),
                                 .save_interval = std::chrono::milliseconds(5),
                                 .max_batch_bytes = 4096});
    recorder->BeginStep(1, 1);
    std::vector<std::thread> readers;
    for (const char* name : {"out", "err"}) {
      readers.emplace_back([&, name] {
        for (int i = 0; i < kLines; ++i) {
          recorder->OnProgress(-1, std::string(name) + " " + std::to_string(i));
        }
      });
    }
    for (auto& t : readers) t.join();
    recorder->OnProgress(80, "last");
    recorder->Settle();
    // 80% in step 1 maps to 40.
    EXPECT_EQ(Progress(), 40);
    EXPECT_EQ(store_.Get("t1")->LastLog, "[进度: 80%] last");
  }
  std::istringstream in(LogText());
  std::string line;
  int next_out = 0, next_err = 0, total = 0;
  while (std::getline(in, line)) {
    ++total;
    ASSERT_THAT(line, ::testing::StartsWith("[2025-03-01 14:05:09.042] STEP 1 "));
    // 33 is the 26 characters of "[stamp] " plus the 7 of "STEP 1 ".
    std::string text = line.substr(33);
    // Order is checked per stream only, because lines from the two threads may interleave freely.
    if (text.starts_with("out ")) {
      EXPECT_EQ(text, "out " + std::to_string(next_out++));
    } else if (text.starts_with("err ")) {
      EXPECT_EQ(text, "err " + std::to_string(next_err++));
    } else {
      EXPECT_EQ(text, "[进度: 80%] last");
    }
  }
  EXPECT_EQ(next_out, kLines);
  EXPECT_EQ(next_err, kLines);
  // The total is 5000 lines from each reader plus the single "last" line.
  EXPECT_EQ(total, 2 * kLines + 1);
}

TEST_F(RunRecorderTest, ProgressReachesMemoryAtOnceButTheFileOnlyWhenDue) {
  const int writes_before = env_.writes;
  auto recorder = NewRecorder(
      {.apply_interval = std::chrono::milliseconds(1), .save_interval = std::chrono::hours(1)});
  recorder->BeginStep(1, 1);
  // i % 100 peaks at 99, which maps to 49, and the final report (i = 9999) is also 99%.
  for (int i = 0; i < 10000; ++i) recorder->OnProgress(i % 100, "progress");
  ASSERT_TRUE(WaitUntil([&] { return Progress() == 49; }));
  // With a one-hour save interval the record file must not have been written yet.
  EXPECT_EQ(env_.writes, writes_before) << "no save before the save interval";
  EXPECT_EQ(Saved().Progress, 1);

  // A change of status or step is saved at once, with the progress reached.
  recorder->Settle();
  // The store's Update saves the record at once here, so the file now holds the settled progress
  // and text.
  store_.Update("t1", [](TaskInfo& t) { t.Status = "failed"; });
  EXPECT_EQ(Saved().Progress, 49);
  EXPECT_EQ(Saved().LastLog, "[进度: 99%] progress");
  EXPECT_EQ(Saved().Status, "failed");
}

TEST_F(RunRecorderTest, DuringAStepTheRecordIsSavedPeriodically) {
  auto recorder = NewRecorder({.apply_interval = std::chrono::milliseconds(1),
                               .save_interval = std::chrono::milliseconds(10)});
  recorder->BeginStep(2, 50);
  recorder->OnProgress(50, "half way");
  // 50% in step 2 maps to 75; with a 10 ms save interval the periodic save reaches the file
  // without a Settle.
  EXPECT_TRUE(WaitUntil([&] { return Saved().Progress == 75; }));
  EXPECT_EQ(Saved().LastLog, "[进度: 50%] half way");
}

}  // namespace
}  // namespace kyr
