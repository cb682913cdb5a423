/*
 * Implements the facade. The constructor builds the store, then the transport, then a scheduler
 * over both. The create calls turn a request into a pending task record and hand it to the
 * scheduler. Reads go straight to the store, while cancel, delete and retry go to the scheduler,
 * and their results pass back unchanged.
 */
#include "rsync/synclib/synclib.h"

#include "rsync/scheduler/scheduler.h"
#include "rsync/synclib/uuid.h"
#include "rsync/task/store.h"
#include "rsync/transport/transport.h"

namespace kyr {

SyncLib::SyncLib(std::string store_dir, int workers, std::string tmp_dir,
                 std::unique_ptr<Transport> transport)
    : store_dir_(std::move(store_dir)),
      store_(std::make_unique<TaskStore>(store_dir_)),
      transport_(std::move(transport)),
      scheduler_(std::make_unique<Scheduler>(*store_, *transport_, workers, std::move(tmp_dir))) {}

SyncLib::~SyncLib() = default;

Result<std::string> SyncLib::CreateTask(const SyncHost& src_host, const std::string& src,
                                        const SyncHost& dst_host, const std::string& dst,
                                        const std::string& mode) {
  return CreateTaskWithKnownSize(src_host, src, dst_host, dst, mode, 0);
}

Result<std::string> SyncLib::CreateTaskWithKnownSize(const SyncHost& src_host,
                                                     const std::string& src,
                                                     const SyncHost& dst_host,
                                                     const std::string& dst,
                                                     const std::string& mode, int64_t known_size) {
  TaskInfo task;
  task.ID = NewUuidV4();
  task.Src = src;
  task.SrcHost = src_host;
  task.Dst = dst;
  task.DstHost = dst_host;
  task.Mode = mode;
  task.Status = task_status::kPending;
  task.Step = task_step::kNone;
  task.KnownSize = known_size;
  // The id is copied before task is moved into AddTask, because a moved-from task can no longer be
  // relied on to hold it.
  std::string id = task.ID;
  // On refusal only the error is returned, so the new id is never handed out.
  if (Status s = scheduler_->AddTask(std::move(task)); !s.ok()) return s.error();
  return id;
}

std::optional<TaskInfo> SyncLib::QueryTask(const std::string& id) const { return store_->Get(id); }

std::vector<TaskInfo> SyncLib::ListTasks() const { return store_->List(); }

std::pair<size_t, std::vector<TaskInfo>> SyncLib::ListTasksRange(size_t start, size_t count) const {
  return store_->ListRange(start, count);
}

Status SyncLib::CancelTask(const std::string& id) { return scheduler_->CancelTask(id); }
Status SyncLib::DeleteTask(const std::string& id) { return scheduler_->DeleteTask(id); }
Status SyncLib::RetryTask(const std::string& id) { return scheduler_->RetryTask(id); }

}  // namespace kyr
