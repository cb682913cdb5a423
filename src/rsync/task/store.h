// TaskStore: every task record in memory, each mirrored into its own JSON file.
//
// Saving writes <dir>/task-<id>.json.tmp (owner-only, flushed to disk), renames it over
// <dir>/task-<id>.json and flushes the directory, so a crash at any instant leaves either the
// old or the new complete file. Save failures are reported on standard output and otherwise
// ignored: the in-memory record keeps the change and the file keeps its last good content.
//
// Records are listed in a stable order: records loaded at start-up first, by start time and
// then id, followed by records in the order they were added.
//
// Thread-safety: all methods may be called concurrently. A reader-writer lock covers the
// records; files are written outside it, so readers never wait for the disk and records are
// saved in parallel. Each record id has a lock of its own that orders everything that changes
// that record: its file is written first and the new content becomes visible afterwards, so a
// reader never sees a change before its save has been made (or has failed and been reported).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rsync/task/task.h"
#include "utils/error.h"

namespace kyr {

// The operating-system calls of the task store; tests substitute failures.
class StoreEnv {
 public:
  virtual ~StoreEnv() = default;
  virtual Status MkdirAll(const std::string& dir, mode_t mode);
  // Creates or truncates path with permissions 0600, writes data and flushes it to disk.
  virtual Status WriteFileSynced(const std::string& path, std::string_view data);
  virtual Status Rename(const std::string& from, const std::string& to);
  virtual Status SyncDir(const std::string& dir);
  virtual void Remove(const std::string& path);
  virtual Result<std::string> ReadFile(const std::string& path);
  virtual Result<std::vector<std::string>> ListDir(const std::string& dir);
  // Report lines: save failures go to standard output, load failures to standard error (the
  // handshake line must stay the first line on standard output).
  virtual void Out(std::string_view text);
  virtual void Err(std::string_view text);
};

// The real operating system.
StoreEnv& RealStoreEnv();

class TaskStore {
 public:
  // Whether Update writes the file now or leaves it for a later Flush.
  enum class Persist { kNow, kLater };

  // Creates the directory (mode 0755; failure ignored, later saves report) and loads every
  // task-*.json file in name order. An empty dir means "./tasks".
  explicit TaskStore(std::string dir, StoreEnv* env = &RealStoreEnv());

  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Stores the record under its ID, replacing a record with the same id, and saves it.
  void Add(const TaskInfo& task);
  // A copy of the record, or nullopt.
  std::optional<TaskInfo> Get(const std::string& id) const;
  // Copies of all records, in the store's stable order.
  std::vector<TaskInfo> List() const;
  // The number of records and copies of up to `count` records from position `start`.
  std::pair<size_t, std::vector<TaskInfo>> ListRange(size_t start, size_t count) const;
  // Applies change to the record and saves it (now, or at the next Flush with kLater). Does
  // nothing and returns false when there is no such record. change runs under the record's
  // lock (and the records lock with kLater): it must only assign fields and must not call the
  // store.
  bool Update(const std::string& id, const std::function<void(TaskInfo&)>& change,
              Persist persist = Persist::kNow);
  // Saves the record if an Update with kLater left it unsaved.
  void Flush(const std::string& id);
  // Removes the record and its files (task-<id>.json and task-<id>.json.tmp); never fails.
  Status Delete(const std::string& id);

  const std::string& dir() const { return dir_; }

 private:
  // Orders the changes of one record id and the writes and removals of its files.
  struct RecordLock {
    std::mutex mu;
  };
  struct Entry {
    uint64_t seq = 0;  // Position in the listing order.
    TaskInfo task;
    bool dirty = false;  // Changed since its last save.
  };

  std::string FilePath(std::string_view id, std::string_view suffix) const;
  // The lock of a record id, made when missing; null when missing for an id without a record
  // unless `make`.
  std::shared_ptr<RecordLock> LockFor(const std::string& id, bool make);
  // Writes one record's file. Called without mu_, under the record's lock.
  Status SaveTask(const TaskInfo& task);
  void LoadAll();

  const std::string dir_;
  StoreEnv* const env_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> tasks_;  // Guarded by mu_.
  std::map<uint64_t, std::string> order_;         // seq -> id. Guarded by mu_.
  uint64_t next_seq_ = 0;                         // Guarded by mu_.
  // Record id -> its lock. Copies are taken only under mu_, so when the map holds the only
  // other copy nobody else can reach the lock. Guarded by mu_.
  std::unordered_map<std::string, std::shared_ptr<RecordLock>> locks_;
};

}  // namespace kyr
