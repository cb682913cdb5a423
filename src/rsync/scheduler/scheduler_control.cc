// Admission and task control of the Scheduler.
#include <fmt/format.h>

#include "rsync/scheduler/scheduler.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {

Status Scheduler::AddTask(TaskInfo task) {
  if (task.Status.empty()) task.Status = task_status::kPending;
  if (task.Step.empty()) task.Step = task_step::kNone;
  if (task.CacheDir.empty()) task.CacheDir = JoinPath({tmp_dir_, "center_" + task.ID});
  int64_t size;
  if (task.KnownSize > 0) {
    size = task.KnownSize;
    space_.SetCachedEstimate(task.Src, size);
  } else {
    size = space_.EstimateTaskSize(task);
  }
  if (Status s = space_.Reserve(task.ID, size); !s.ok()) return s;
  store_.Add(task);
  if (Status s = StartRun(task); !s.ok()) {
    (void)store_.Delete(task.ID);
    space_.UnregisterTask(task.ID);
    return s;
  }
  return {};
}

bool Scheduler::CancelActiveRun(const std::string& id) {
  std::optional<std::stop_source> stop = FindCancel(id);
  if (!stop) return false;
  stop->request_stop();
  const Time now = clock_.Now();
  store_.Update(id, [&](TaskInfo& t) {
    // A run that has already ended keeps its outcome.
    if (t.Status != task_status::kRunning && t.Status != task_status::kPending) return;
    t.Status = task_status::kCancelled;
    t.Error = "cancellation requested";
    t.LastLog = "cancellation requested";
    t.EndTime = now;
  });
  return true;
}

bool Scheduler::CancelPending(const std::string& id) {
  bool cancelled = false;
  const Time now = clock_.Now();
  // The status check and the change are one step, so a run cannot start in between.
  store_.Update(id, [&](TaskInfo& t) {
    if (t.Status != task_status::kPending) return;
    t.Status = task_status::kCancelled;
    t.Error = "cancelled before start";
    t.LastLog = "task cancelled before execution";
    t.EndTime = now;
    cancelled = true;
  });
  return cancelled;
}

Status Scheduler::CancelTask(const std::string& id) {
  if (CancelActiveRun(id) || CancelPending(id)) return {};
  // A run puts its cancel function before it leaves "pending", so a task that started between
  // the two looks-ups above is found now.
  if (CancelActiveRun(id)) return {};
  return Error("no running cancel function for task " + id);
}

Status Scheduler::DeleteTask(const std::string& id) {
  std::optional<TaskInfo> task = store_.Get(id);
  if (!task) return Error(fmt::format("task {} not found", id));
  if (task->Status == task_status::kRunning || task->Status == task_status::kPending) {
    return Error("cannot delete a running or pending task");
  }
  if (!task->CacheDir.empty()) (void)RemoveAll(task->CacheDir);
  return store_.Delete(id);
}

namespace {

bool Retryable(const std::string& status) {
  return status == task_status::kFailed || status == task_status::kCancelled;
}

Error NotRetryable(const std::string& status) {
  return Error(
      fmt::format("only failed or cancelled tasks can be retried (current status: {})", status));
}

}  // namespace

Status Scheduler::RetryTask(const std::string& id) {
  std::optional<TaskInfo> task = store_.Get(id);
  if (!task) return Error(fmt::format("task {} not found", id));
  if (!Retryable(task->Status)) return NotRetryable(task->Status);
  if (FindCancel(id)) {
    return Error(fmt::format("cannot retry task {}: task is currently running", id));
  }
  // The status check and the reset are one step, so two retries cannot both start a run.
  std::string status;
  bool reset = false;
  const bool found = store_.Update(id, [&](TaskInfo& t) {
    status = t.Status;
    if (!Retryable(t.Status)) return;
    t.Status = task_status::kPending;
    t.Step = task_step::kNone;
    t.Progress = 0;
    t.Error.clear();
    t.LastLog = "retry scheduled";
    t.StartTime = Time();
    t.EndTime = Time();
    reset = true;
  });
  if (!found) return Error(fmt::format("task {} not found after update", id));
  if (!reset) return NotRetryable(status);
  // Step 1 starts from an empty cache.
  if (!task->CacheDir.empty()) (void)RemoveAll(task->CacheDir);
  task = store_.Get(id);
  if (!task) return Error(fmt::format("task {} not found after update", id));
  const int64_t size = space_.EstimateTaskSize(*task);
  if (Status s = space_.Reserve(id, size); !s.ok()) {
    return Error("重试任务空间不足: " + s.error().message());
  }
  if (Status s = StartRun(*task); !s.ok()) {
    space_.UnregisterTask(id);
    return s;
  }
  return {};
}

std::optional<TaskInfo> Scheduler::QueryTask(const std::string& id) const { return store_.Get(id); }

std::vector<TaskInfo> Scheduler::ListTasks() const { return store_.List(); }

}  // namespace kyr
