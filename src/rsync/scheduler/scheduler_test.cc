/*
 * Runs a Scheduler over a real TaskStore under a temporary directory, with a fake clock, a fake
 * space environment and a fake transport whose pulls and pushes are scripted per remote path. A
 * script can carry progress reports, a gate that blocks the transfer until opened, an error, a
 * duration on the fake clock or an effect on the cache. Each test admits or controls tasks, polls
 * the record through QueryTask until it reaches a state, and then checks the record, the task log
 * lines and the recorded transport calls. Gates let a test look at a run while it is in the middle
 * of a step.
 */
#include "rsync/scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "rsync/scheduler/test_fakes.h"
#include "testutil/testutil.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeClock;
using testing::FakeSpaceEnv;
using testing::FakeTransfer;
using testing::FakeTransport;
using testing::Gate;
using ::testing::IsEmpty;
using testing::TransportCall;
using testing::WaitUntil;

// Uses lstat so that a path counts as present in any form, including a symlink whose target is
// gone.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An unexpected success shows up as "<ok>" in an error-text comparison instead of an empty string.
std::string ErrorText(const Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

// The last case needs lexical normalisation first: "/w//data/./x/../tmp" becomes "/w/data/tmp",
// whose parent "/w/data" gives "/w/data/logs".
TEST(LogsDirTest, LiesBesideTheTmpDir) {
  struct Case {
    std::string tmp, logs;
  } cases[] = {
      {"/w/data/rsync/tmp", "/w/data/rsync/logs"},
      {"/tmp", "/logs"},
      {"a/tmp/", "a/tmp/logs"},  // A trailing slash makes the tmp dir its own parent.
      {"tmp", "logs"},
      {"/w//data/./x/../tmp", "/w/data/logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmp);
    EXPECT_EQ(LogsDirFor(c.tmp), c.logs);
  }
}

// root_ sits inside a fresh temp dir and tmp_ inside root_, so LogsDirFor places every task log
// under root_/logs.
class SchedulerTest : public ::testing::Test {
 protected:
  // root_ and tmp_ depend on dir_ and root_, which works only because the members are declared in
  // the order dir_, root_, tmp_.
  SchedulerTest() : root_(dir_.Join("data/rsync")), tmp_(root_ + "/tmp") {
    env_.Set(1, int64_t{1} << 40, int64_t{1} << 40);  // Room for every test's tasks.
  }
  // Ends every run and worker before the store, transport, clock and space env they use are
  // destroyed; the header requires all of them to outlive the scheduler.
  ~SchedulerTest() override { scheduler_.reset(); }

  // The store is made only once, so a test that wrote records through its own TaskStore beforehand
  // gets them loaded. The recorder intervals are in milliseconds, so polling waits do not stall on
  // them.
  void Start(int workers = 2) {
    if (!store_) store_ = std::make_unique<TaskStore>(root_);
    scheduler_ = std::make_unique<Scheduler>(
        *store_, transport_, workers, tmp_,
        SchedulerDeps{.clock = &clock_,
                      .space_env = &env_,
                      .recorder = {.apply_interval = std::chrono::milliseconds(1),
                                   .save_interval = std::chrono::milliseconds(20)}});
  }

  // KnownSize 1000 makes AddTask reserve exactly 1000 bytes instead of estimating. Src "/src/<id>"
  // and Dst "/dst/<id>" are the keys that ScriptPull, BlockPull and ScriptPush match on.
  static TaskInfo NewTask(const std::string& id) {
    TaskInfo t;
    t.ID = id;
    t.Src = "/src/" + id;
    t.SrcHost = {1, "10.0.0.1", 22, "alice", "password", "", "pw"};
    t.Dst = "/dst/" + id;
    t.DstHost = {2, "10.0.0.2", 2222, "bob", "privateKey", "/keys/2", ""};
    t.Mode = "copy";
    t.KnownSize = 1000;
    return t;
  }

  // Matches the cache dir that AddTask fills in when CacheDir is empty.
  std::string Cache(const std::string& id) const { return tmp_ + "/center_" + id; }
  std::string LogPath(const std::string& id) const { return root_ + "/logs/" + id + "/task.log"; }

  // The task log's messages without their time stamps.
  std::vector<std::string> LogMessages(const std::string& id) {
    std::vector<std::string> out;
    // A task whose run never opened its log yields no messages instead of a read failure.
    if (!Exists(LogPath(id))) return out;
    std::istringstream in(kyr::testing::ReadTextFile(LogPath(id)));
    // Each log line is taken to start with a 26-character time stamp, which is cut off.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(26));
    return out;
  }
  std::string LastLogLine(const std::string& id) {
    std::vector<std::string> lines = LogMessages(id);
    return lines.empty() ? "" : lines.back();
  }

  TaskInfo Record(const std::string& id) {
    // A missing record counts as a test failure, but a default TaskInfo is returned so that the
    // caller keeps going.
    std::optional<TaskInfo> t = scheduler_->QueryTask(id);
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(TaskInfo{});
  }
  // Waits until the record satisfies pred and the run has let go of its space.
  TaskInfo WaitFor(const std::string& id, const std::function<bool(const TaskInfo&)>& pred) {
    // Polls until the predicate holds; on timeout the message shows the last status and LastLog
    // seen.
    EXPECT_TRUE(WaitUntil([&] {
      std::optional<TaskInfo> t = scheduler_->QueryTask(id);
      return t && pred(*t);
    })) << "task "
        << id << " last seen as " << Record(id).Status << " / " << Record(id).LastLog;
    return Record(id);
  }
  TaskInfo WaitForStatus(const std::string& id, std::string_view status) {
    return WaitFor(id, [&](const TaskInfo& t) { return t.Status == status; });
  }
  // Waits until every run has ended: nothing waits for a slot and no space is held.
  void WaitIdle() {
    // No queued run and no registered space means every run has ended: a run's reservation is
    // dropped when it finishes.
    EXPECT_TRUE(WaitUntil([&] {
      return scheduler_->WaitingRuns() == 0 && scheduler_->space_manager().RegisteredTotal() == 0;
    }));
  }
  std::vector<std::string> PulledSources() {
    std::vector<std::string> out;
    // Keeps call order, so tests can check which tasks ran and in what order.
    for (const TransportCall& c : transport_.Calls()) {
      if (c.kind == "pull") out.push_back(c.remote);
    }
    return out;
  }
  std::vector<TransportCall> Pushes() {
    std::vector<TransportCall> out;
    for (const TransportCall& c : transport_.Calls()) {
      if (c.kind == "push") out.push_back(c);
    }
    return out;
  }
  std::shared_ptr<Gate> BlockPull(const std::string& id,
                                  std::vector<std::pair<int64_t, std::string>> reports = {}) {
    // The fake pull delivers the given reports and then blocks on the gate, so the record can be
    // inspected mid step 1 until the test opens it.
    auto gate = std::make_shared<Gate>();
    transport_.ScriptPull("/src/" + id, {.reports = std::move(reports), .gate = gate});
    return gate;
  }

  // The declaration order here sets the initialisation order the constructor relies on.
  kyr::testing::TempDir dir_;
  const std::string root_;
  const std::string tmp_;
  FakeClock clock_;
  FakeSpaceEnv env_;
  FakeTransport transport_;
  std::unique_ptr<TaskStore> store_;
  std::unique_ptr<Scheduler> scheduler_;
};

TEST_F(SchedulerTest, SuccessfulRunWalksBothSteps) {
  Start();
  // The pull advances the fake clock by 90.5 s, which the log reports as "1m30.5s". The -1 report
  // has no percentage, so its log line carries no progress tag.
  transport_.ScriptPull(
      "/src/t1",
      {.reports = {{-1, "正在执行命令: rsync a b"}, {37, "  37%"}, {100, "rsync completed"}},
       .clock = &clock_,
       .takes = std::chrono::milliseconds(90500)});
  transport_.ScriptPush("/dst/t1", {.reports = {{10, " 10%"}}});
  // The clock moves only inside the pull, so the time read here is the run's StartTime.
  const Time start = clock_.Now();
  ASSERT_TRUE(scheduler_->AddTask(NewTask("t1")).ok());
  TaskInfo done = WaitForStatus("t1", "success");
  WaitIdle();

  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.Step, "none");
  EXPECT_EQ(done.LastLog, "task completed successfully");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.CacheDir, Cache("t1"));
  EXPECT_EQ(done.StartTime, start);
  EXPECT_EQ(done.EndTime, clock_.Now());
  // Only a successful run removes its cache; failures and cancellations leave it for a retry or a
  // delete.
  EXPECT_FALSE(Exists(Cache("t1")));
  EXPECT_THAT(
      LogMessages("t1"),
      ElementsAre("任务开始: t1", "任务开始运行，进入STEP 1: 从源服务器同步到中心服务器",
                  "源服务器: alice@10.0.0.1:22", "源路径: /src/t1", "中心缓存目录: " + Cache("t1"),
                  "STEP 1 正在执行命令: rsync a b", "STEP 1 [进度: 37%]   37%",
                  "STEP 1 [进度: 100%] rsync completed",
                  "STEP 1 完成: 成功从源服务器同步到中心服务器",
                  "进入STEP 2: 从中心服务器同步到目标服务器", "目标服务器: bob@10.0.0.2:2222",
                  "目标路径: /dst/t1", "中心源路径: " + Cache("t1") + "/data.txt",
                  "STEP 2 [进度: 10%]  10%", "STEP 2 完成: 成功从中心服务器同步到目标服务器",
                  "任务完成: 成功完成所有同步步骤", "任务总耗时: 1m30.5s"));
  // Exactly one pull and one push. The push source is the single file data.txt in the cache, as
  // the log line "中心源路径" shows.
  std::vector<TransportCall> calls = transport_.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].local, Cache("t1"));
  EXPECT_EQ(calls[0].host, NewTask("t1").SrcHost);
  EXPECT_EQ(calls[1].remote, "/dst/t1");
  EXPECT_EQ(calls[1].host, NewTask("t1").DstHost);

  // What is on disk is what a query shows.
  TaskStore reloaded(root_);
  EXPECT_EQ(reloaded.Get("t1"), done);
}

TEST_F(SchedulerTest, RecordFollowsTheRunWhileItTransfers) {
  Start();
  // Progress maps step 1 into 0–50: the 40% report gives record progress 20.
  std::shared_ptr<Gate> pull = BlockPull("t1", {{40, "40%"}, {-1, "dir/file"}});
  auto push = std::make_shared<Gate>();
  transport_.ScriptPush("/dst/t1", {.reports = {{20, "20%"}}, .gate = push});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("t1")).ok());

  // A report of -1 changes only LastLog; Progress stays at the 20 reached before.
  TaskInfo t = WaitFor("t1", [](const TaskInfo& r) { return r.LastLog == "dir/file"; });
  EXPECT_EQ(t.Status, "running");
  EXPECT_EQ(t.Step, "src_to_center");
  EXPECT_EQ(t.Progress, 20) << "a line without a percentage keeps the progress reached";
  pull->Open();
  // Step 2 maps into 50–100: 20% gives 50 + 20/2 = 60. LastLog carries the progress tag but not
  // the "STEP 2" prefix that log lines get.
  t = WaitFor("t1", [](const TaskInfo& r) { return r.LastLog == "[进度: 20%] 20%"; });
  EXPECT_EQ(t.Step, "center_to_dst");
  EXPECT_EQ(t.Progress, 60);
  push->Open();
  WaitForStatus("t1", "success");
}

// With two workers, a and b hold both, while c and d wait in the queue.
TEST_F(SchedulerTest, TwoSlotsServeWaitingRunsInArrivalOrder) {
  Start(2);
  std::map<std::string, std::shared_ptr<Gate>> gates;
  for (const char* id : {"a", "b", "c", "d"}) gates[id] = BlockPull(id);
  ASSERT_TRUE(scheduler_->AddTask(NewTask("a")).ok());
  ASSERT_TRUE(scheduler_->AddTask(NewTask("b")).ok());
  WaitForStatus("a", "running");
  WaitForStatus("b", "running");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("c")).ok());
  // Waiting for one queued run before adding d makes sure c is queued first.
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->WaitingRuns() == 1; }));
  ASSERT_TRUE(scheduler_->AddTask(NewTask("d")).ok());
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->WaitingRuns() == 2; }));
  // A queued run does not touch its record; it stays pending / none until a worker takes it.
  for (const char* id : {"c", "d"}) {
    EXPECT_EQ(Record(id).Status, "pending");
    EXPECT_EQ(Record(id).Step, "none");
  }

  // Freeing b's worker starts c, not d: the queue is first in, first out.
  gates["b"]->Open();
  WaitForStatus("c", "running");
  EXPECT_EQ(Record("d").Status, "pending");
  gates["a"]->Open();
  WaitForStatus("d", "running");
  gates["c"]->Open();
  gates["d"]->Open();
  for (const char* id : {"a", "b", "c", "d"}) WaitForStatus(id, "success");
  std::vector<std::string> pulled = PulledSources();
  ASSERT_EQ(pulled.size(), 4u);
  // a and b start concurrently, so only the order of the last two pulls is fixed.
  EXPECT_THAT(std::vector(pulled.begin() + 2, pulled.end()), ElementsAre("/src/c", "/src/d"));
}

TEST_F(SchedulerTest, CancelWhileWaitingKeepsTheTaskFromRunning) {
  Start(1);
  std::shared_ptr<Gate> a = BlockPull("a");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("a")).ok());
  WaitForStatus("a", "running");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("c")).ok());
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->WaitingRuns() == 1; }));

  // c has no active run, so CancelActiveRun finds no stop source and CancelPending marks the
  // record cancelled.
  ASSERT_TRUE(scheduler_->CancelTask("c").ok());
  TaskInfo c = Record("c");
  EXPECT_EQ(c.Status, "cancelled");
  EXPECT_EQ(c.Error, "cancelled before start");
  EXPECT_EQ(c.LastLog, "task cancelled before execution");
  EXPECT_EQ(c.EndTime, clock_.Now());

  a->Open();
  WaitForStatus("a", "success");
  WaitIdle();
  EXPECT_THAT(PulledSources(), ElementsAre("/src/a"));
  // When the worker later takes c, the run sees the cancelled record and skips it: no pull, no log
  // dir, no cache, and the record is unchanged.
  EXPECT_EQ(Record("c"), c);
  EXPECT_FALSE(Exists(root_ + "/logs/c"));
  EXPECT_FALSE(Exists(Cache("c")));
}

TEST_F(SchedulerTest, CancelDuringStepOneThenRetryOnceTheRunHasEnded) {
  Start();
  auto gate = std::make_shared<Gate>();
  auto hold = std::make_shared<Gate>();
  // hold_after_cancel keeps the fake pull blocked after cancellation, so the run stays active and
  // its stop source stays in the map.
  transport_.ScriptPull("/src/t1",
                        {.reports = {{40, "40%"}}, .gate = gate, .hold_after_cancel = hold});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("t1")).ok());
  WaitFor("t1", [](const TaskInfo& t) { return t.Progress == 20; });

  // CancelActiveRun writes "cancelled" to the record at once, before the run notices the stop
  // request.
  ASSERT_TRUE(scheduler_->CancelTask("t1").ok());
  EXPECT_EQ(Record("t1").Status, "cancelled");
  EXPECT_EQ(Record("t1").Error, "cancellation requested");
  EXPECT_EQ(Record("t1").LastLog, "cancellation requested");
  // RetryTask refuses while FindCancel still finds the run, even though the status already allows
  // a retry.
  EXPECT_EQ(ErrorText(scheduler_->RetryTask("t1")),
            "cannot retry task t1: task is currently running");

  hold->Open();
  // When the run itself ends, it replaces "cancellation requested" with its own step 1 outcome.
  TaskInfo t = WaitFor("t1", [](const TaskInfo& r) { return r.Error == "cancelled during step1"; });
  // Once the outcome shows, the run holds neither a cancel function nor space any more.
  EXPECT_EQ(scheduler_->space_manager().RegisteredTotal(), 0);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.LastLog, "任务在STEP 1被取消");
  EXPECT_EQ(t.Step, "src_to_center");
  EXPECT_EQ(t.Progress, 20);
  EXPECT_EQ(LastLogLine("t1"), "任务在STEP 1被取消");
  // The ended run has dropped its stop source, and the record is no longer pending, so neither
  // cancel case applies.
  EXPECT_EQ(ErrorText(scheduler_->CancelTask("t1")), "no running cancel function for task t1");

  // A script with no gate lets the retry finish. The calls are then the cancelled pull, the
  // retried pull and its push.
  transport_.ScriptPull("/src/t1", {});
  ASSERT_TRUE(scheduler_->RetryTask("t1").ok());
  WaitForStatus("t1", "success");
  std::vector<TransportCall> calls = transport_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[1].local_was_empty) << "the retry starts from an empty cache";
  std::vector<std::string> log = LogMessages("t1");
  // The retry appends to the same task log, so the start line appears twice.
  EXPECT_EQ(std::count(log.begin(), log.end(), "任务开始: t1"), 2);
}

TEST_F(SchedulerTest, CancelDuringStepTwo) {
  Start();
  auto gate = std::make_shared<Gate>();
  transport_.ScriptPush("/dst/t1", {.reports = {{30, "30%"}}, .gate = gate});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("t1")).ok());
  // Progress 65 is step 2 at 30%: 50 + 30/2.
  WaitFor("t1", [](const TaskInfo& t) { return t.Progress == 65; });
  ASSERT_TRUE(scheduler_->CancelTask("t1").ok());

  TaskInfo t = WaitFor("t1", [](const TaskInfo& r) { return r.Error == "cancelled during step2"; });
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.LastLog, "任务在STEP 2被取消");
  EXPECT_EQ(t.Step, "center_to_dst");
  EXPECT_EQ(t.Progress, 65);
  WaitIdle();
  EXPECT_EQ(LastLogLine("t1"), "任务在STEP 2被取消");
  EXPECT_TRUE(Exists(Cache("t1") + "/data.txt")) << "the cache stays until retry or delete";
}

// One worker, and the failing pull still leaves data.txt in the cache.
TEST_F(SchedulerTest, RetryAfterFailureResetsTheRecordAndAppendsToTheLog) {
  Start(1);
  transport_.ScriptPull("/src/f", {.error = "rsync exited with error: exit status 23, stderr: x"});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("f")).ok());
  WaitForStatus("f", "failed");
  WaitIdle();
  ASSERT_TRUE(Exists(Cache("f") + "/data.txt"));

  // Keep the only slot busy so that the reset record can be seen before its run starts.
  std::shared_ptr<Gate> blocker = BlockPull("x");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("x")).ok());
  WaitForStatus("x", "running");
  transport_.ScriptPull("/src/f", {});
  // RetryTask removes the cache and resets the record before it returns, while the run is still
  // queued behind x.
  ASSERT_TRUE(scheduler_->RetryTask("f").ok());
  TaskInfo f = Record("f");
  EXPECT_EQ(f.Status, "pending");
  EXPECT_EQ(f.Step, "none");
  EXPECT_EQ(f.Progress, 0);
  EXPECT_EQ(f.Error, "");
  EXPECT_EQ(f.LastLog, "retry scheduled");
  EXPECT_FALSE(f.StartTime.IsSet());
  EXPECT_FALSE(f.EndTime.IsSet());
  EXPECT_EQ(f.KnownSize, 1000);
  EXPECT_FALSE(Exists(Cache("f")));

  blocker->Open();
  WaitForStatus("f", "success");
  std::vector<std::string> log = LogMessages("f");
  EXPECT_EQ(log.front(), "任务开始: f");
  EXPECT_EQ(std::count(log.begin(), log.end(), "任务开始: f"), 2);
  // The fake clock never moved during this run, so the total is "0s".
  EXPECT_EQ(log.back(), "任务总耗时: 0s");
}

TEST_F(SchedulerTest, StepOneFailuresAreExplainedByTheirText) {
  Start();
  struct Case {
    std::string id;
    std::string error;
    std::string operator_message;
  } cases[] = {
      {"both",
       "rsync exited with error: exit status 255, stderr: Permission denied; "
       "ssh: connect to host 10.0.0.1 port 22: Connection refused",
       "连接被拒绝，请检查源服务器 10.0.0.1:22 是否可访问"},
      {"auth",
       "rsync exited with error: exit status 5, stderr: Permission denied, please try again.",
       "权限被拒绝，请检查认证信息是否正确"},
      {"path",
       "rsync exited with error: exit status 23, stderr: rsync: change_dir \"/src/path\" failed: "
       "No such file or directory (2)",
       "文件或目录不存在，请检查源路径 /src/path"},
      {"case", "rsync exited with error: exit status 12, stderr: permission denied",
       "step1 failed: rsync exited with error: exit status 12, stderr: permission denied"},
      {"percent", "rsync exited with error: exit status 30, stderr: timeout at 100%d",
       "step1 failed: rsync exited with error: exit status 30, stderr: timeout at 100%d"},
  };
  for (const Case& c : cases) {
    // The 8% report makes progress 4 (8/2) when step 1 fails.
    transport_.ScriptPull("/src/" + c.id, {.reports = {{8, "8%"}}, .error = c.error});
    ASSERT_TRUE(scheduler_->AddTask(NewTask(c.id)).ok());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TaskInfo t = WaitForStatus(c.id, "failed");
    EXPECT_EQ(t.Error, "step1 error: " + c.error);
    EXPECT_EQ(t.LastLog, c.operator_message);
    EXPECT_EQ(t.Step, "src_to_center");
    EXPECT_EQ(t.Progress, 4);
    WaitIdle();
    std::vector<std::string> log = LogMessages(c.id);
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(std::vector(log.end() - 2, log.end()),
                ElementsAre("STEP 1 失败: " + c.operator_message, "详细错误信息: " + c.error));
  }
  // A step 1 failure never reaches step 2.
  EXPECT_THAT(Pushes(), IsEmpty());
}

TEST_F(SchedulerTest, StepTwoSourcePathFollowsTheCacheContents) {
  Start();
  // Builds a pull effect that fills the cache with the given files (parent dirs included); a file
  // named "empty" gets no content.
  auto write = [](std::vector<std::string> files) {
    return [files](const std::string& cache) {
      for (const std::string& f : files) {
        ASSERT_TRUE(MkdirAll(DirName(cache + "/" + f), 0755).ok());
        kyr::testing::WriteTextFile(cache + "/" + f, f == "empty" ? "" : "x");
      }
    };
  };
  struct Case {
    std::string id;
    std::string src_suffix;  // After "/src/<id>".
    std::vector<std::string> files;
    std::string source;  // Relative to the cache directory.
  } cases[] = {
      {"dir", "", {"d/inner.txt"}, "/d/"},
      {"file", "", {"f.txt"}, "/f.txt"},
      {"two", "", {"f.txt", "g.txt"}, "/"},
      {"empty", "", {"empty"}, "/empty"},  // Only empty files: the walk is not needed.
      // A source ending in "/" pulled its contents into the cache: a single entry there is
      // part of the tree and must arrive as itself, so the whole cache is sent.
      {"contents-dir", "/", {"d/inner.txt"}, "/"},
      {"contents-file", "/", {"f.txt"}, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    TaskInfo task = NewTask(c.id);
    task.Src += c.src_suffix;
    transport_.ScriptPull(task.Src, {.effect = write(c.files)});
    ASSERT_TRUE(scheduler_->AddTask(task).ok());
    WaitForStatus(c.id, "success");
    // The push source is the cache path plus the suffix the cache contents select.
    EXPECT_EQ(Pushes().back().local, Cache(c.id) + c.source);
    EXPECT_EQ(Pushes().back().remote, "/dst/" + c.id);
  }
}

TEST_F(SchedulerTest, CacheProblemsAfterStepOneFailTheTask) {
  Start();
  // The error for a removed cache embeds the stat failure on its path.
  const std::string missing = "stat " + Cache("gone") + ": No such file or directory";
  struct Case {
    std::string id;
    std::function<void(const std::string&)> effect;
    std::string error;
    std::string last_log;
    std::vector<std::string> last_lines;
  } cases[] = {
      {"empty",
       [](const std::string&) {},
       "step2 error: empty cache directory: <nil>",
       "step2 failed: no files found in cache directory",
       {"缓存目录统计: 文件数=0, 总大小=0 字节", "STEP 2 失败: 缓存目录为空，没有找到文件"}},
      {"gone",
       [](const std::string& cache) { ASSERT_TRUE(RemoveAll(cache).ok()); },
       "step2 error: cache directory not found or inaccessible: " + missing,
       "step2 failed: cache directory issue: " + missing,
       {"STEP 1 完成: 成功从源服务器同步到中心服务器"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    transport_.ScriptPull("/src/" + c.id, {.effect = c.effect});
    ASSERT_TRUE(scheduler_->AddTask(NewTask(c.id)).ok());
    TaskInfo t = WaitForStatus(c.id, "failed");
    EXPECT_EQ(t.Error, c.error);
    EXPECT_EQ(t.LastLog, c.last_log);
    // Step 1 ended at 100%, which gives progress 50, but the cache check fails before Step moves
    // to center_to_dst.
    EXPECT_EQ(t.Step, "src_to_center");
    EXPECT_EQ(t.Progress, 50);
    WaitIdle();
    std::vector<std::string> log = LogMessages(c.id);
    ASSERT_GE(log.size(), c.last_lines.size());
    EXPECT_THAT(
        std::vector(log.end() - static_cast<std::ptrdiff_t>(c.last_lines.size()), log.end()),
        ElementsAreArray(c.last_lines));
  }
  EXPECT_THAT(Pushes(), IsEmpty());
}

TEST_F(SchedulerTest, StepTwoFailureIsReportedVerbatim) {
  Start();
  // Unlike step 1, a step 2 error is not turned into an operator message; LastLog is just "step2
  // failed: " plus the raw text.
  const std::string error = "rsync exited with error: exit status 23, stderr: Permission denied";
  transport_.ScriptPush("/dst/t1", {.reports = {{50, "50%"}}, .error = error});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("t1")).ok());
  TaskInfo t = WaitForStatus("t1", "failed");
  EXPECT_EQ(t.Error, "step2 error: " + error);
  EXPECT_EQ(t.LastLog, "step2 failed: " + error);
  EXPECT_EQ(t.Step, "center_to_dst");
  // The 50% report in step 2 gives 50 + 50/2 = 75.
  EXPECT_EQ(t.Progress, 75);
  WaitIdle();
  std::vector<std::string> log = LogMessages("t1");
  EXPECT_THAT(std::vector(log.end() - 2, log.end()),
              ElementsAre("STEP 2 失败: " + error, "详细错误信息: " + error));
  // The cache stays after a step 2 failure.
  EXPECT_TRUE(Exists(Cache("t1")));
}

TEST_F(SchedulerTest, AdmissionNeedsTheSpace) {
  env_.Set(1, 1000000, 1000000);  // 900,000 usable.
  Start();
  TaskInfo big = NewTask("big");
  big.KnownSize = 900001;
  // 900001 exceeds the 900000 usable bytes, so AddTask returns before store_.Add and nothing is
  // listed.
  EXPECT_EQ(ErrorText(scheduler_->AddTask(big)), "空间不足: 需要 900001 字节, 可用 900000 字节");
  EXPECT_THAT(scheduler_->ListTasks(), IsEmpty());

  // A known size is taken as it is: the path alone would be estimated at 1 GiB.
  TaskInfo fits = NewTask("fits");
  fits.Src = "u@h:/var/log";
  // Exactly the usable 900000 is accepted, so the refusal applies only when the need is larger
  // than what is available.
  fits.KnownSize = 900000;
  auto gate = std::make_shared<Gate>();
  transport_.ScriptPull(fits.Src, {.gate = gate});
  ASSERT_TRUE(scheduler_->AddTask(fits).ok());
  TaskInfo unknown = NewTask("unknown");
  unknown.Src = "u@h:/srv/www";
  // With KnownSize 0, AddTask falls back to EstimateTaskSize. Its estimate is refused because fits
  // holds all the space.
  unknown.KnownSize = 0;
  EXPECT_EQ(ErrorText(scheduler_->AddTask(unknown)), "空间不足: 需要 104857600 字节, 可用 0 字节");
  gate->Open();
  WaitForStatus("fits", "success");
  WaitIdle();
  EXPECT_THAT(PulledSources(), ElementsAre("u@h:/var/log"));
  // A task refused at admission never gets a run or a log directory.
  EXPECT_FALSE(Exists(root_ + "/logs/big"));
}

TEST_F(SchedulerTest, RetryRefusedForSpaceLeavesThePendingRecordWithoutARun) {
  env_.Set(1, 1000000, 1000000);  // 900,000 usable.
  Start();
  transport_.ScriptPull("/src/r", {.error = "boom"});
  ASSERT_TRUE(scheduler_->AddTask(NewTask("r")).ok());
  WaitForStatus("r", "failed");
  WaitIdle();
  TaskInfo hog = NewTask("hog");
  hog.KnownSize = 900000;
  std::shared_ptr<Gate> gate = BlockPull("hog");
  // hog reserves all 900000 usable bytes while its pull is blocked.
  ASSERT_TRUE(scheduler_->AddTask(hog).ok());

  // The 1000 bytes needed match the size AddTask cached for "/src/r". The space error is wrapped
  // inside the retry's own text.
  EXPECT_EQ(ErrorText(scheduler_->RetryTask("r")),
            "重试任务空间不足: 空间不足: 需要 1000 字节, 可用 0 字节");
  // The reset happened before the space check, so the record stays pending, with no run and
  // nothing queued.
  EXPECT_EQ(Record("r").Status, "pending");
  EXPECT_EQ(Record("r").LastLog, "retry scheduled");
  // With no active run, CancelPending applies to the stranded record.
  ASSERT_TRUE(scheduler_->CancelTask("r").ok());
  EXPECT_EQ(Record("r").Error, "cancelled before start");

  gate->Open();
  WaitForStatus("hog", "success");
  WaitIdle();
  transport_.ScriptPull("/src/r", {});
  ASSERT_TRUE(scheduler_->RetryTask("r").ok());
  WaitForStatus("r", "success");
  // The second retry starts a run, so r is pulled again after hog.
  EXPECT_THAT(PulledSources(), ElementsAre("/src/r", "/src/hog", "/src/r"));
}

TEST_F(SchedulerTest, TaskLogThatCannotBeOpenedFailsTheRunAndFreesItsSpace) {
  Start();
  // A regular file at logs/lf makes creating the task log directory fail.
  kyr::testing::WriteTextFile(root_ + "/logs/lf", "a file where the directory belongs");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("lf")).ok());
  TaskInfo t = WaitForStatus("lf", "failed");
  const std::string text =
      "创建日志文件失败: 创建任务日志目录失败: mkdir " + root_ + "/logs/lf: not a directory";
  EXPECT_EQ(t.Error, text);
  EXPECT_EQ(t.LastLog, text);
  // The run fails before it starts step 1: Step stays none, progress 0 and StartTime unset, and no
  // pull happens.
  EXPECT_EQ(t.Step, "none");
  EXPECT_EQ(t.Progress, 0);
  EXPECT_FALSE(t.StartTime.IsSet());
  WaitIdle();  // The registration is dropped as well.
  EXPECT_THAT(PulledSources(), IsEmpty());
}

TEST_F(SchedulerTest, ControlRulesAfterARestart) {
  {
    // A separate store writes the records first, so the scheduler starts with them and holds no
    // stop source for any of them.
    TaskStore before(root_);
    for (auto [id, status] :
         {std::pair{"run", "running"}, {"pend", "pending"}, {"ok", "success"}}) {
      TaskInfo t = NewTask(id);
      t.Status = status;
      t.Step = status == std::string("running") ? "src_to_center" : "none";
      t.CacheDir = Cache(id);
      before.Add(t);
    }
  }
  // A leftover file in ok's cache lets the delete below show that the cache goes too.
  ASSERT_TRUE(MkdirAll(Cache("ok"), 0755).ok());
  kyr::testing::WriteTextFile(Cache("ok") + "/left.txt", "x");
  Start();

  struct Case {
    std::string op, id, want;
  } cases[] = {
      {"cancel", "run", "no running cancel function for task run"},
      {"delete", "run", "cannot delete a running or pending task"},
      {"retry", "run", "only failed or cancelled tasks can be retried (current status: running)"},
      {"delete", "pend", "cannot delete a running or pending task"},
      {"retry", "pend", "only failed or cancelled tasks can be retried (current status: pending)"},
      {"cancel", "ok", "no running cancel function for task ok"},
      {"retry", "ok", "only failed or cancelled tasks can be retried (current status: success)"},
      {"cancel", "nope", "no running cancel function for task nope"},
      {"delete", "nope", "task nope not found"},
      {"retry", "nope", "task nope not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + c.id);
    Status s = c.op == "cancel"   ? scheduler_->CancelTask(c.id)
               : c.op == "delete" ? scheduler_->DeleteTask(c.id)
                                  : scheduler_->RetryTask(c.id);
    EXPECT_EQ(ErrorText(s), c.want);
  }
  EXPECT_EQ(Record("run").Status, "running");

  // A record left pending can be cancelled, then retried.
  ASSERT_TRUE(scheduler_->CancelTask("pend").ok());
  EXPECT_EQ(Record("pend").LastLog, "task cancelled before execution");
  ASSERT_TRUE(scheduler_->RetryTask("pend").ok());
  WaitForStatus("pend", "success");
  WaitIdle();

  // Deleting a finished task removes its record, file and cache; its log stays.
  for (const char* id : {"ok", "pend"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(scheduler_->DeleteTask(id).ok());
    EXPECT_FALSE(scheduler_->QueryTask(id).has_value());
    // The store keeps each record as task-<id>.json under root_; DeleteTask removes it through
    // store_.Delete.
    EXPECT_FALSE(Exists(root_ + "/task-" + std::string(id) + ".json"));
    EXPECT_FALSE(Exists(Cache(id)));
  }
  EXPECT_TRUE(Exists(LogPath("pend")));
  // A second delete finds no record.
  EXPECT_EQ(ErrorText(scheduler_->DeleteTask("ok")), "task ok not found");
}

TEST_F(SchedulerTest, DestroyingTheSchedulerCancelsActiveRuns) {
  Start(1);
  // The gate is never opened; only the destructor's cancellation ends a's pull.
  BlockPull("a");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("a")).ok());
  WaitForStatus("a", "running");
  ASSERT_TRUE(scheduler_->AddTask(NewTask("b")).ok());
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->WaitingRuns() == 1; }));
  scheduler_.reset();
  // Destruction cancels a's active run, which records its step 1 outcome before the workers end.
  // b, still queued, is dropped and stays pending.
  EXPECT_EQ(store_->Get("a")->Error, "cancelled during step1");
  EXPECT_EQ(store_->Get("b")->Status, "pending");
}

}  // namespace
}  // namespace kyr
