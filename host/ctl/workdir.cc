/*
 * Finds the work directory and the paths of one task's files, and implements WorkDirLock as an
 * flock on a lock file that also holds the holder's pid. Acquire takes the lock without waiting
 * and writes getpid into the file. Holder reads that pid back without locking and reports it only
 * while such a process exists. The destructor empties the record before it closes the descriptor,
 * and closing drops the lock.
 */
#include "host/ctl/workdir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "utils/fs.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr::ctl {
namespace {

constexpr const char* kLockName = "kyr-rsyncctl.lock";

std::string LockPath(const std::string& dir) { return JoinPath({dir, kLockName}); }

// The pid recorded in the lock file, or 0.
pid_t RecordedPid(const std::string& dir) {
  Result<std::string> text = ReadFile(LockPath(dir));
  if (!text.ok()) return 0;
  std::string_view digits = TrimSpace(*text);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole trimmed text must be a positive decimal number. An empty file, "12x" or "0" yields
  // 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return 0;
  return pid;
}

// Signal 0 only checks that the process exists. EPERM means it exists but the caller may not
// signal it.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Result<std::string> DefaultWorkDir() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // XDG_STATE_HOME is used only when it is set to an absolute path. Otherwise HOME is used.
  if (state != nullptr && state[0] == '/') return JoinPath({state, "kyr-rsync"});
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return Error("no work directory: HOME is not set; give --work-dir DIR");
  }
  return JoinPath({home, ".local/state/kyr-rsync"});
}

Result<std::string> AbsolutePath(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return Error("cannot resolve " + Quote(dir) + ": " + ec.message());
  return CleanPath(absolute.string());
}

std::string TaskFilePath(const std::string& work_dir, const std::string& id) {
  // For the id abc: <work_dir>/data/rsync/task-abc.json.
  return JoinPath({work_dir, "data/rsync", "task-" + id + ".json"});
}

std::string TaskLogPath(const std::string& work_dir, const std::string& id) {
  // For the id abc: <work_dir>/data/rsync/logs/abc/task.log.
  return JoinPath({work_dir, "data/rsync/logs", id, "task.log"});
}

bool IsPlainTaskId(const std::string& id) {
  // A NUL would cut the path short once it is passed on as a C string.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

Result<std::unique_ptr<WorkDirLock>> WorkDirLock::Acquire(const std::string& dir, bool* busy) {
  *busy = false;
  const std::string path = LockPath(dir);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error::FromErrno("open " + path, errno);
  // LOCK_NB makes a busy directory fail at once instead of waiting. flock belongs to the open file
  // description, so even another open in the same process is refused.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error::FromErrno("lock " + path, errno);
    *busy = true;
    const pid_t holder = Holder(dir);
    return Error("work directory " + dir + " is in use by another kyr-rsyncctl" +
                 (holder > 0 ? " (pid " + std::to_string(holder) + ")" : ""));
  }
  std::unique_ptr<WorkDirLock> lock(new WorkDirLock(fd.Release()));
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied before the pid is written, so a shorter pid leaves no digits of an older,
  // longer one behind. For example, "42\n" written over "123456\n" would otherwise leave
  // "42\n456\n". If writing fails, lock goes out of scope and its destructor releases the lock
  // again.
  if (::ftruncate(lock->fd_, 0) != 0 ||
      ::pwrite(lock->fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error::FromErrno("write " + path, errno);
  }
  return lock;
}

pid_t WorkDirLock::Holder(const std::string& dir) {
  const pid_t pid = RecordedPid(dir);
  return pid > 0 && Alive(pid) ? pid : 0;
}

WorkDirLock::~WorkDirLock() {
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);  // Releases the lock.
}

}  // namespace kyr::ctl
