// SyncLib: the task engine's single entry point for the task service.
//
// Wires the task store, the rsync transport and the scheduler together at construction, turns a
// create request into a fresh task record with a new version 4 UUID, and forwards the control
// operations. Safe for concurrent use: every operation goes straight to the thread-safe store or
// scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rsync/task/task.h"
#include "utils/error.h"

namespace kyr {

class Scheduler;
class TaskStore;
class Transport;

// The facade's host record: the task record's host, field for field.
using SyncHost = TaskHost;

class SyncLib {
 public:
  // Creates the task store over store_dir (loading its task files) and the scheduler with
  // `workers` slots and tmp_dir for the cache directories. No stored task is resumed.
  SyncLib(std::string store_dir, int workers, std::string tmp_dir);
  // As above with another transport (tests).
  SyncLib(std::string store_dir, int workers, std::string tmp_dir,
          std::unique_ptr<Transport> transport);
  // Cancels the active runs (their records end "cancelled"), leaves waiting tasks pending and
  // waits for every run thread to end.
  ~SyncLib();

  // CreateTaskWithKnownSize with a known size of 0 (unknown).
  Result<std::string> CreateTask(const SyncHost& src_host, const std::string& src,
                                 const SyncHost& dst_host, const std::string& dst,
                                 const std::string& mode);
  // Admits a new task and starts its run in the background; returns the new task's id, or the
  // admission's error (nothing is stored then). known_size 0 means unknown.
  Result<std::string> CreateTaskWithKnownSize(const SyncHost& src_host, const std::string& src,
                                              const SyncHost& dst_host, const std::string& dst,
                                              const std::string& mode, int64_t known_size);

  // A copy of the record, or nullopt.
  std::optional<TaskInfo> QueryTask(const std::string& id) const;
  // Copies of all records in the store's stable listing order.
  std::vector<TaskInfo> ListTasks() const;
  // The number of records and copies of up to `count` of them from position `start`.
  std::pair<size_t, std::vector<TaskInfo>> ListTasksRange(size_t start, size_t count) const;

  Status CancelTask(const std::string& id);
  Status DeleteTask(const std::string& id);
  Status RetryTask(const std::string& id);

 private:
  // Constant after construction; declared so that the scheduler goes first on destruction.
  const std::string store_dir_;
  std::unique_ptr<TaskStore> store_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace kyr
