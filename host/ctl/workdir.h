// The work directory: where the plugin keeps its data, and the lock that lets one plugin at a
// time serve it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "utils/error.h"

namespace kyr::ctl {

// $XDG_STATE_HOME/kyr-rsync, else $HOME/.local/state/kyr-rsync.
Result<std::string> DefaultWorkDir();

// dir as an absolute, cleaned path (relative to the current directory).
Result<std::string> AbsolutePath(const std::string& dir);

// Where the plugin keeps one task's record and its task log below the work directory.
std::string TaskFilePath(const std::string& work_dir, const std::string& id);
std::string TaskLogPath(const std::string& work_dir, const std::string& id);

// Whether id can name a task's files: one plain path element (no slash, not "." or "..").
bool IsPlainTaskId(const std::string& id);

// Exclusive use of a work directory: an advisory lock (flock) on <dir>/kyr-rsyncctl.lock, held
// from Acquire until destruction, that also records the holder's pid. The kernel drops the lock
// when the process ends, however it ends; the descriptor is not inherited by child processes.
class WorkDirLock {
 public:
  // Takes the lock, creating the lock file when needed (owner-only). When another process
  // holds it, *busy is set and the error says so, naming that process's pid when it is known.
  static Result<std::unique_ptr<WorkDirLock>> Acquire(const std::string& dir, bool* busy);

  // The pid of a live process that holds the lock of dir, or 0 (none, or not known). Reads
  // what the holder recorded; never takes the lock itself, so it cannot get in a holder's way.
  static pid_t Holder(const std::string& dir);

  // Forgets the recorded pid and releases the lock.
  ~WorkDirLock();
  WorkDirLock(const WorkDirLock&) = delete;
  WorkDirLock& operator=(const WorkDirLock&) = delete;

 private:
  explicit WorkDirLock(int fd) : fd_(fd) {}
  const int fd_;
};

}  // namespace kyr::ctl
