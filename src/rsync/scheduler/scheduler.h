// Scheduler: the task engine's executor.
//
// Every admitted or retried task gets a run, queued in arrival order. At most `workers` worker
// threads take runs from the queue, so thousands of waiting tasks cost no thread each; a worker
// thread exists only while there are runs to take. A run copies the data in two steps through
// the transport: step 1 pulls the source tree into the task's cache directory <tmp>/center_<id>,
// step 2 pushes the cache to the destination host. The run keeps the task record up to date and
// writes the task log <logs>/<id>/task.log, where <logs> is the tmp dir's parent joined with
// "logs". The admission and control operations (AddTask, CancelTask, DeleteTask, RetryTask)
// return at once.
//
// Thread-safety: every public method may be called concurrently from any thread. The store,
// the transport and the clock must outlive the scheduler. Destroying the scheduler cancels the
// active runs (their records end "cancelled"), drops the runs still waiting for a worker
// without running them (their records stay "pending"), and waits for every worker to end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "rsync/scheduler/clock.h"
#include "rsync/scheduler/run_recorder.h"
#include "rsync/scheduler/space_manager.h"
#include "rsync/task/store.h"
#include "rsync/transport/transport.h"
#include "utils/error.h"

namespace kyr {

// The task log directory for a tmp dir: the tmp dir's lexical parent joined with "logs"
// ("/w/data/rsync/tmp" gives "/w/data/rsync/logs", "/tmp" gives "/logs", "a/tmp/" gives
// "a/tmp/logs", "tmp" gives "logs").
std::string LogsDirFor(const std::string& tmp_dir);

// The seams of a Scheduler that tests replace; the defaults are the real system.
struct SchedulerDeps {
  Clock* clock = &RealClock();
  SpaceEnv* space_env = &RealSpaceEnv();
  RunRecorder::Options recorder;
};

class Scheduler {
 public:
  // Creates the tmp dir (empty: $TMPDIR, or "/tmp") and the logs dir (failures ignored; they
  // surface as task failures later). workers must be at least 1.
  Scheduler(TaskStore& store, Transport& transport, int workers, std::string tmp_dir,
            SchedulerDeps deps = {});
  ~Scheduler();

  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Admits a new task: fills in status, step and cache dir when empty, takes the known size (and
  // caches it for the source path) or an estimate, reserves the space, stores the record and
  // starts its run. Errors: the space check's ("空间不足: 需要 %d 字节, 可用 %d 字节", ...);
  // nothing is stored then.
  Status AddTask(TaskInfo task);
  // Cancels the task's active run, or marks a pending task cancelled so that it never runs.
  // Error "no running cancel function for task %s" otherwise.
  Status CancelTask(const std::string& id);
  // Removes a finished task's record, files and cache directory (its task log stays).
  // Errors: "task %s not found", "cannot delete a running or pending task".
  Status DeleteTask(const std::string& id);
  // Resets a failed or cancelled task to pending with an empty cache and starts a new run.
  // Errors: "task %s not found", "only failed or cancelled tasks can be retried (current
  // status: %s)", "cannot retry task %s: task is currently running", "task %s not found after
  // update", "重试任务空间不足: %v" (the record then stays pending without a run).
  Status RetryTask(const std::string& id);
  std::optional<TaskInfo> QueryTask(const std::string& id) const;
  std::vector<TaskInfo> ListTasks() const;

  // The number of runs waiting for a worker.
  int WaitingRuns();
  SpaceManager& space_manager() { return space_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  const std::string& logs_dir() const { return logs_dir_; }

 private:
  // Queues the run of a stored record, and starts a worker when fewer than `workers` run.
  Status StartRun(const TaskInfo& task);
  // A worker thread's body: takes queued runs in order until the queue is empty.
  void WorkerLoop();
  // One run: checks the record, sets up, runs both steps, cleans up.
  void RunWithSlot(const TaskInfo& task);
  void FailLogOpen(const std::string& id, const Error& err);

  // The cancellation map.
  void PutCancel(const std::string& id, std::stop_source stop);
  void DropCancel(const std::string& id, const std::stop_source& stop);
  std::optional<std::stop_source> FindCancel(const std::string& id);
  // CancelTask's two cases; each reports whether it applied.
  bool CancelActiveRun(const std::string& id);
  bool CancelPending(const std::string& id);

  // Constant after construction.
  TaskStore& store_;
  Transport& transport_;
  Clock& clock_;
  const RunRecorder::Options recorder_options_;
  const std::string tmp_dir_;
  const std::string logs_dir_;
  SpaceManager space_;
  const int workers_;

  std::mutex cancel_mu_;
  // Task id -> the stop source of that task's active run. Guarded by cancel_mu_.
  std::unordered_map<std::string, std::stop_source> cancel_func_;
  bool shutting_down_ = false;  // Guarded by cancel_mu_.

  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::deque<TaskInfo> queue_;  // Runs waiting for a worker, oldest first. Guarded by runs_mu_.
  int workers_running_ = 0;     // Worker threads not yet ended. Guarded by runs_mu_.
  bool closed_ = false;         // No run starts any more. Guarded by runs_mu_.
};

}  // namespace kyr
