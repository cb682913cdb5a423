// A small child-process layer: start a program with its own environment, working directory and
// standard streams, kill it together with everything it started, wait for it.
//
// Every child runs in a process group of its own (its id is the child's pid) and carries a
// parent-death signal (SIGKILL), so no child outlives this process even when it dies without
// cleaning up. Children are forked by one long-lived internal thread, because the kernel sends
// the parent-death signal when the *thread* that forked the child ends: a child started from a
// short-lived worker thread would otherwise be killed when that thread exits.
//
// The parent-death signal reaches the child itself only (the kernel does not pass it on to the
// processes the child starts). Those end with their group on an orderly shutdown: every live
// child's group is listed in a process-wide registry, so that KillAllChildProcessGroups() can
// end all of them.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace kyr {

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Everything readable from fd up to end of file (a child's output); a read error ends the text
// early.
std::string ReadToEnd(int fd);

// Both ends of a pipe, each close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
// Creates a pipe; the error names the call ("pipe: Too many open files").
Result<Pipe> MakePipe();

// How a child ended.
struct ExitStatus {
  int code = -1;   // Exit code, or -1 when a signal ended the child.
  int signal = 0;  // The signal that ended the child, or 0.
  bool core_dumped = false;

  bool success() const { return code == 0; }
  // "exit status 3", "signal: killed", "signal: terminated", "signal: segmentation fault
  // (core dumped)": the text a Go program prints for a process state.
  std::string Description() const;
};

// Where one standard stream of the child goes.
struct Redirect {
  enum class Kind { kInherit, kNull, kPipe, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;  // For kFd: the descriptor to use; the caller keeps ownership.

  static Redirect Inherit() { return {Kind::kInherit, -1}; }
  static Redirect Null() { return {Kind::kNull, -1}; }
  // A new pipe whose parent end the Subprocess owns.
  static Redirect ToPipe() { return {Kind::kPipe, -1}; }
  static Redirect ToFd(int fd) { return {Kind::kFd, fd}; }
};

struct SubprocessOptions {
  // Program and arguments. A program without a slash is searched in PATH (the child's PATH
  // when `env` sets one, else this process's).
  std::vector<std::string> argv;
  // The child's environment is this process's, with these variables set (replacing inherited
  // ones) and `unset_env` removed.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  // Working directory; empty keeps this process's.
  std::string cwd;
  Redirect stdin_to = Redirect::Null();
  Redirect stdout_to = Redirect::Inherit();
  Redirect stderr_to = Redirect::Inherit();
};

// A started child process. Move-only; must not be moved while another thread uses it.
//
// Thread-safety: Kill() may be called from any thread at any time, also while another thread
// is blocked in Wait() (this is how a cancellation stops a run). Wait() and the descriptor
// accessors are for the owning thread.
//
// The destructor of a handle whose child has not been waited for kills the child's group and
// reaps the child, so a forgotten handle leaves neither a zombie nor a running process.
class Subprocess {
 public:
  // Starts the child. Errors: a descriptor or pipe that cannot be created, a program that is
  // not found or cannot be executed ("exec PROGRAM: No such file or directory"), a working
  // directory that cannot be entered, system limits.
  static Result<Subprocess> Start(const SubprocessOptions& options);

  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  // The parent ends of the streams redirected with Redirect::ToPipe() (invalid otherwise). The
  // caller may take them over with Release() or close them early.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  // Sends SIGKILL to the child's whole process group. Does nothing once the child has been
  // reaped (its group id could already belong to someone else by then).
  void Kill();

  // What to do with the child's process group when the child itself has exited.
  enum class Leftovers {
    kLeave,  // Members of the group that are still running keep running.
    kKill,   // They are killed before the child is reaped, so they release every pipe they
             // hold and nothing started by the child goes on working.
  };
  // Blocks until the child has exited and reaps it; later calls return the same status. A
  // failing wait (the child was reaped elsewhere) is an error; later calls then return an
  // unknown status (code -1).
  Result<ExitStatus> Wait(Leftovers leftovers = Leftovers::kLeave);

 private:
  explicit Subprocess(pid_t pid) : pid_(pid) {}
  void KillAndReap();

  pid_t pid_ = -1;  // -1 for a moved-from handle.
  std::optional<ExitStatus> status_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Sends SIGKILL to the process group of every child started through Subprocess that has not
// been reaped yet. For shutdown: afterwards nothing started by this process keeps running
// (except what deliberately left its group). Thread-safe.
void KillAllChildProcessGroups();

}  // namespace kyr
