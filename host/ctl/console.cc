/*
 * Console writes lines to its out and err descriptors under one mutex. On a terminal it keeps a
 * one-line status that each printed line erases and redraws; Silence stops all output. Interrupts
 * turns SIGINT and SIGTERM into bytes on a pipe read by a detached thread. That thread counts the
 * signals and wakes waiters. Once the count reaches the leave threshold, it runs the leave action
 * and exits with status 130.
 */
#include "host/ctl/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "utils/fs.h"

namespace kyr::ctl {
namespace {

constexpr int kInterruptedExitCode = 130;
// A carriage return, then the terminal sequence that erases to the end of the line.
constexpr std::string_view kEraseLine = "\r\x1b[K";

// Written by the signal handler; the watcher thread reads it.
std::atomic<int> signal_pipe_write{-1};

// The handler only writes one byte and keeps errno, so the interrupted code sees errno unchanged.
void OnSignal(int) {
  const int saved = errno;
  (void)!::write(signal_pipe_write.load(), "x", 1);
  errno = saved;
}

}  // namespace

Console::Console(int out_fd, int err_fd)
    : out_(out_fd), err_(err_fd), terminal_(::isatty(out_fd) == 1) {}

size_t Console::width() const {
  winsize size{};
  // One column is left free so a full-width status does not wrap. Without a terminal, or when the
  // query fails, the width is 79.
  if (terminal_ && ::ioctl(out_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
    return size.ws_col - 1u;
  }
  return 79;
}

void Console::Status(std::string_view line) {
  if (!terminal_) return;
  std::lock_guard lock(mu_);
  if (silenced_ || line == status_) return;
  status_ = line;
  (void)WriteAll(out_, std::string(kEraseLine) + status_);
}

void Console::KeepStatus() {
  std::lock_guard lock(mu_);
  if (silenced_ || status_.empty()) return;
  status_.clear();
  (void)WriteAll(out_, "\n");
}

void Console::Out(std::string_view line) { WriteLine(out_, line); }
void Console::Err(std::string_view line) { WriteLine(err_, line); }

void Console::Silence() {
  std::lock_guard lock(mu_);
  silenced_ = true;
}

void Console::WriteLine(int fd, std::string_view line) {
  std::lock_guard lock(mu_);
  if (silenced_) return;
  // The status is erased, the line written, then the status redrawn below it.
  if (!status_.empty()) (void)WriteAll(out_, kEraseLine);
  (void)WriteAll(fd, std::string(line) + "\n");
  if (!status_.empty()) (void)WriteAll(out_, status_);
}

Interrupts& Interrupts::Install() {
  static Interrupts* const instance = [] {
    auto* interrupts = new Interrupts();  // Lives until the process ends.
    int fds[2];
    // Close-on-exec keeps the pipe out of child programs. The write end is made non-blocking
    // below, so a full pipe drops a byte instead of blocking the handler.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("kyr-rsyncctl: pipe");
      std::_Exit(1);
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signal_pipe_write = fds[1];
    std::thread([interrupts, fd = fds[0]] { interrupts->Watch(fd); }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return interrupts;
  }();
  return *instance;
}

int Interrupts::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

int Interrupts::WaitBeyond(int seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
  return count_;
}

void Interrupts::SetLeaveAfter(int interrupts) {
  std::lock_guard lock(mu_);
  leave_after_ = interrupts;
}

void Interrupts::SetLeaveAction(std::function<void()> action) {
  std::lock_guard lock(action_mu_);
  leave_ = std::move(action);
}

void Interrupts::Watch(int signal_pipe) {
  char byte;
  while (true) {
    ssize_t n = ::read(signal_pipe, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the watcher; no further signals are counted.
    if (n <= 0) return;
    bool leave;
    {
      std::lock_guard lock(mu_);
      leave = ++count_ >= leave_after_;
    }
    changed_.notify_all();
    if (!leave) continue;
    // The lock is never released because the process exits below, so a later SetLeaveAction from
    // another thread blocks.
    std::lock_guard lock(action_mu_);  // Held until the process ends.
    if (leave_) leave_();
    std::_Exit(kInterruptedExitCode);
  }
}

}  // namespace kyr::ctl
