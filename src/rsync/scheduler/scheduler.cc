// Scheduler construction and the two-step run of a task.
#include "rsync/scheduler/scheduler.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include "rsync/scheduler/tree_size.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

// Runs an action when the scope ends, on every way out.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

std::string TrimTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The operator message for a failed step 1, chosen by the texts ssh and rsync print.
std::string Step1OperatorMessage(const TaskInfo& task, const Error& err,
                                 const std::string& detail) {
  if (detail.find("Connection refused") != std::string::npos) {
    return fmt::format("连接被拒绝，请检查源服务器 {}:{} 是否可访问", task.SrcHost.Host,
                       task.SrcHost.Port);
  }
  if (detail.find("Permission denied") != std::string::npos) {
    return "权限被拒绝，请检查认证信息是否正确";
  }
  if (detail.find("No such file or directory") != std::string::npos) {
    return "文件或目录不存在，请检查源路径 " + task.Src;
  }
  return "step1 failed: " + err.message();
}

// The record change that ends a run: it records the outcome and is applied by the scheduler
// once the run has let go of its cancel function and its space.
using Outcome = std::function<void(TaskInfo&)>;

// One run of one task from its start update on. Owned by the run thread.
class TaskRun {
 public:
  TaskRun(TaskStore& store, Transport& transport, Clock& clock, RunRecorder& recorder,
          std::stop_source stop, const TaskInfo& task, std::string cache_dir)
      : store_(store),
        transport_(transport),
        clock_(clock),
        recorder_(recorder),
        stop_(std::move(stop)),
        task_(task),
        cache_dir_(std::move(cache_dir)) {}

  // Runs both steps and returns the outcome; nullopt when the record had stopped being pending
  // (a cancel came first) and the run did not start.
  std::optional<Outcome> Execute() {
    if (!Start()) return std::nullopt;
    if (std::optional<Outcome> end = Step1()) return end;
    std::string source;
    if (std::optional<Outcome> end = CheckCache(source)) return end;
    if (std::optional<Outcome> end = Step2(source)) return end;
    return Succeed();
  }

 private:
  // Writes everything reported so far, then changes and saves the record.
  void Update(const std::function<void(TaskInfo&)>& change) {
    recorder_.Settle();
    store_.Update(task_.ID, change);
  }

  // The status check and the start update in one step: a run starts only from "pending".
  bool Start() {
    bool started = false;
    const Time now = clock_.Now();
    store_.Update(task_.ID, [&](TaskInfo& t) {
      if (t.Status != task_status::kPending) return;
      t.Status = task_status::kRunning;
      t.StartTime = now;
      t.Step = task_step::kSrcToCenter;
      t.Progress = 1;
      t.LastLog = "task started";
      started = true;
    });
    if (started) started_at_ = clock_.Monotonic();
    return started;
  }

  // Each step returns the run's outcome when it ends the run, nullopt to go on.
  std::optional<Outcome> Step1() {
    recorder_.Log("任务开始: " + task_.ID);
    recorder_.Log("任务开始运行，进入STEP 1: 从源服务器同步到中心服务器");
    recorder_.Log(fmt::format("源服务器: {}@{}:{}", task_.SrcHost.User, task_.SrcHost.Host,
                              task_.SrcHost.Port));
    recorder_.Log("源路径: " + task_.Src);
    recorder_.Log("中心缓存目录: " + cache_dir_);
    recorder_.BeginStep(1, 1);
    Status s = transport_.SyncFromRemote(stop_.get_token(), task_.SrcHost, task_.Src, cache_dir_,
                                         task_.Mode, Callback());
    if (!s.ok()) return stop_.stop_requested() ? Cancelled(1) : FailStep1(s.error());
    recorder_.Log("STEP 1 完成: 成功从源服务器同步到中心服务器");
    Update([](TaskInfo& t) {
      t.Progress = 50;
      t.LastLog = "STEP 1 completed";
    });
    return std::nullopt;
  }

  Outcome FailStep1(const Error& err) {
    const std::string detail = "step1 error: " + err.message();
    const std::string message = Step1OperatorMessage(task_, err, detail);
    recorder_.Log("STEP 1 失败: " + message);
    recorder_.Log("详细错误信息: " + err.message());
    return Fail(detail, message);
  }

  // Checks that step 1 left something in the cache and sets step 2's source path.
  std::optional<Outcome> CheckCache(std::string& source) {
    struct stat st;
    if (::stat(cache_dir_.c_str(), &st) != 0) {
      const std::string why = Error::FromErrno("stat " + cache_dir_, errno).message();
      return Fail("step2 error: cache directory not found or inaccessible: " + why,
                  "step2 failed: cache directory issue: " + why);
    }
    Result<std::vector<std::string>> names = ListDir(cache_dir_);
    if (!names.ok() || names->empty()) {
      TreeWalk walk = WalkTree(cache_dir_, WalkErrors::kStop);
      recorder_.Log(fmt::format("缓存目录统计: 文件数={}, 总大小={} 字节", walk.totals.files,
                                walk.totals.bytes));
      if (walk.status.ok() && walk.totals.bytes == 0) {
        recorder_.Log("STEP 2 失败: 缓存目录为空，没有找到文件");
        return Fail("step2 error: empty cache directory: " + walk.status.text(),
                    "step2 failed: no files found in cache directory");
      }
    }
    // By rsync's trailing-slash rule a single directory sends its contents, a single file
    // itself, and anything else the cache's contents. A source ending in "/" pulled its
    // contents into the cache, so even a single entry there belongs to the tree: the whole
    // cache is sent and the entry arrives under its own name.
    source = TrimTrailingSlashes(cache_dir_) + "/";
    if (names.ok() && names->size() == 1 && !task_.Src.ends_with('/')) {
      source = cache_dir_ + "/" + names->front();
      if (IsDirectory(source)) source = TrimTrailingSlashes(source) + "/";
    }
    return std::nullopt;
  }

  std::optional<Outcome> Step2(const std::string& source) {
    Update([](TaskInfo& t) {
      t.Step = task_step::kCenterToDst;
      t.LastLog = "step2 starting";
    });
    recorder_.Log("进入STEP 2: 从中心服务器同步到目标服务器");
    recorder_.Log(fmt::format("目标服务器: {}@{}:{}", task_.DstHost.User, task_.DstHost.Host,
                              task_.DstHost.Port));
    recorder_.Log("目标路径: " + task_.Dst);
    recorder_.Log("中心源路径: " + source);
    recorder_.BeginStep(2, 50);
    Status s = transport_.SyncToRemote(stop_.get_token(), source, task_.DstHost, task_.Dst,
                                       task_.Mode, Callback());
    if (s.ok()) return std::nullopt;
    if (stop_.stop_requested()) return Cancelled(2);
    const std::string& why = s.error().message();
    recorder_.Log("STEP 2 失败: " + why);
    recorder_.Log("详细错误信息: " + why);
    return Fail("step2 error: " + why, "step2 failed: " + why);
  }

  Outcome Succeed() {
    recorder_.Log("STEP 2 完成: 成功从中心服务器同步到目标服务器");
    (void)RemoveAll(cache_dir_);
    recorder_.Log("任务完成: 成功完成所有同步步骤");
    recorder_.Log("任务总耗时: " + FormatDuration(clock_.Monotonic() - started_at_));
    const Time now = clock_.Now();
    return [now](TaskInfo& t) {
      t.Status = task_status::kSuccess;
      t.Progress = 100;
      t.Step = task_step::kNone;
      t.LastLog = "task completed successfully";
      t.EndTime = now;
    };
  }

  Outcome Cancelled(int step) {
    const std::string message = fmt::format("任务在STEP {}被取消", step);
    recorder_.Log(message);
    const Time now = clock_.Now();
    return [message, step, now](TaskInfo& t) {
      t.Status = task_status::kCancelled;
      t.Error = fmt::format("cancelled during step{}", step);
      t.LastLog = message;
      t.EndTime = now;
    };
  }

  Outcome Fail(const std::string& error, const std::string& last_log) {
    const Time now = clock_.Now();
    return [error, last_log, now](TaskInfo& t) {
      t.Status = task_status::kFailed;
      t.Error = error;
      t.LastLog = last_log;
      t.EndTime = now;
    };
  }

  ProgressCallback Callback() {
    return [this](int64_t percent, std::string_view line) { recorder_.OnProgress(percent, line); };
  }

  TaskStore& store_;
  Transport& transport_;
  Clock& clock_;
  RunRecorder& recorder_;
  const std::stop_source stop_;
  const TaskInfo& task_;
  const std::string cache_dir_;
  std::chrono::steady_clock::time_point started_at_;
};

}  // namespace

std::string LogsDirFor(const std::string& tmp_dir) { return JoinPath({DirName(tmp_dir), "logs"}); }

Scheduler::Scheduler(TaskStore& store, Transport& transport, int workers, std::string tmp_dir,
                     SchedulerDeps deps)
    : store_(store),
      transport_(transport),
      clock_(*deps.clock),
      recorder_options_(deps.recorder),
      tmp_dir_(ResolveTmpDir(std::move(tmp_dir))),
      logs_dir_(LogsDirFor(tmp_dir_)),
      space_(tmp_dir_, deps.space_env, deps.clock),
      slots_(workers) {
  (void)MkdirAll(tmp_dir_, 0755);
  (void)MkdirAll(logs_dir_, 0755);
}

Scheduler::~Scheduler() {
  slots_.Close();
  std::vector<std::stop_source> active;
  {
    std::lock_guard lock(cancel_mu_);
    shutting_down_ = true;
    for (auto& [id, stop] : cancel_func_) active.push_back(stop);
  }
  for (std::stop_source& stop : active) stop.request_stop();
  std::unique_lock lock(runs_mu_);
  runs_cv_.wait(lock, [&] { return active_runs_ == 0; });
}

Status Scheduler::StartRun(const TaskInfo& task) {
  {
    std::lock_guard lock(runs_mu_);
    ++active_runs_;
  }
  auto finished = [this] {
    std::lock_guard lock(runs_mu_);
    --active_runs_;
    runs_cv_.notify_all();
  };
  try {
    std::thread([this, task, finished] {
      RunTask(task);
      finished();
    }).detach();
  } catch (const std::system_error& e) {
    finished();
    return Error(std::string("failed to start task run: ") + e.what());
  }
  return {};
}

void Scheduler::RunTask(const TaskInfo& task) {
  if (!slots_.Acquire()) return;  // The scheduler is shutting down.
  ScopeExit release([this] { slots_.Release(); });
  RunWithSlot(task);
}

void Scheduler::RunWithSlot(const TaskInfo& task) {
  const std::string& id = task.ID;
  std::optional<TaskInfo> current = store_.Get(id);
  if (!current || current->Status != task_status::kPending) {
    // Cancelled or deleted while waiting, or already taken over by another run of the task.
    if (!current || current->Status == task_status::kCancelled) space_.UnregisterTask(id);
    return;
  }
  const std::string cache_dir =
      task.CacheDir.empty() ? JoinPath({tmp_dir_, "center_" + id}) : task.CacheDir;
  (void)MkdirAll(cache_dir, 0755);  // A failure surfaces in step 1.
  Result<std::unique_ptr<TaskLogFile>> log = TaskLogFile::Open(logs_dir_, id);
  if (!log.ok()) {
    space_.UnregisterTask(id);
    FailLogOpen(id, log.error());
    return;
  }
  std::stop_source stop;
  PutCancel(id, stop);
  std::optional<Outcome> outcome;
  {
    RunRecorder recorder(store_, id, std::move(log).value(), clock_, recorder_options_);
    outcome = TaskRun(store_, transport_, clock_, recorder, stop, task, cache_dir).Execute();
  }  // The recorder writes what is left (progress included) and closes the log.
  DropCancel(id, stop);
  space_.UnregisterTask(id);
  // The outcome is recorded last, so that a retry or new admission made as soon as a query
  // shows it finds the run's cancel function and space already released.
  if (outcome) store_.Update(id, *outcome);
}

void Scheduler::FailLogOpen(const std::string& id, const Error& err) {
  const std::string text = "创建日志文件失败: " + err.message();
  const Time now = clock_.Now();
  store_.Update(id, [&](TaskInfo& t) {
    if (t.Status != task_status::kPending) return;  // A cancel came first.
    t.Status = task_status::kFailed;
    t.Error = text;
    t.LastLog = text;
    t.EndTime = now;
  });
}

void Scheduler::PutCancel(const std::string& id, std::stop_source stop) {
  bool stop_now;
  {
    std::lock_guard lock(cancel_mu_);
    cancel_func_.insert_or_assign(id, stop);
    stop_now = shutting_down_;
  }
  if (stop_now) stop.request_stop();
}

void Scheduler::DropCancel(const std::string& id, const std::stop_source& stop) {
  std::lock_guard lock(cancel_mu_);
  auto it = cancel_func_.find(id);
  // Another run of the task may have put its own entry in the meantime.
  if (it != cancel_func_.end() && it->second == stop) cancel_func_.erase(it);
}

std::optional<std::stop_source> Scheduler::FindCancel(const std::string& id) {
  std::lock_guard lock(cancel_mu_);
  auto it = cancel_func_.find(id);
  if (it == cancel_func_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kyr
