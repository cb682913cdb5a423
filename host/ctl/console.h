// The program's output and its handling of Ctrl-C.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kyr::ctl {

// Standard output and error while a command runs. On a terminal a status line can be drawn in
// place at the bottom, and ordinary lines appear above it; otherwise only ordinary lines are
// written.
//
// Thread-safety: every method may be called from any thread (the plugin's log lines arrive on
// the launcher's threads while the main thread draws the status line).
class Console {
 public:
  Console(int out_fd, int err_fd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Whether standard output is a terminal (and status lines are drawn).
  bool terminal() const { return terminal_; }
  // The columns a status line may take (the terminal's width less one, so that it never
  // wraps); 79 when the width is unknown.
  size_t width() const;

  // Replaces the status line. Does nothing when standard output is not a terminal.
  void Status(std::string_view line);
  // Leaves the status line on the screen as an ordinary line.
  void KeepStatus();
  // Writes one line (a line feed is added) to standard output or to standard error.
  void Out(std::string_view line);
  void Err(std::string_view line);
  // Drops everything written from now on (the program is about to leave).
  void Silence();

 private:
  void WriteLine(int fd, std::string_view line);

  // Constant after construction.
  const int out_;
  const int err_;
  const bool terminal_;

  std::mutex mu_;
  std::string status_;     // Guarded by mu_. The status line on the screen, "" when none.
  bool silenced_ = false;  // Guarded by mu_.
};

// Ctrl-C (SIGINT) and SIGTERM while the program runs. A command with nothing to wind down
// leaves at the first; a command that follows a task asks for two: the first cancels the task,
// the second leaves at once. Leaving runs the leave action and ends the process with status
// 130.
//
// Thread-safety: every method may be called from any thread.
class Interrupts {
 public:
  // The process's one instance; the first call installs the signal handlers and starts the
  // thread that watches for them.
  static Interrupts& Install();

  // The number of interrupts so far.
  int count() const;
  // Waits until more than `seen` interrupts have arrived or `timeout` has passed; returns the
  // number of interrupts.
  int WaitBeyond(int seen, std::chrono::milliseconds timeout);
  // How many interrupts make the program leave at once (1 unless set).
  void SetLeaveAfter(int interrupts);
  // What the leaving interrupt does before the process ends (stop the plugin). Setting an
  // action waits while a running one finishes, so whatever the old action used may be freed
  // once this returns.
  void SetLeaveAction(std::function<void()> action);

 private:
  Interrupts() = default;
  void Watch(int signal_pipe);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  int count_ = 0;        // Guarded by mu_.
  int leave_after_ = 1;  // Guarded by mu_.

  std::mutex action_mu_;
  std::function<void()> leave_;  // Guarded by action_mu_.
};

}  // namespace kyr::ctl
