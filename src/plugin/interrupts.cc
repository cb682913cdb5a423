/*
 * Turns each SIGINT into one logged line with a running count instead of ending the process. The
 * handler writes one byte into a pipe through an atomic descriptor, keeping to async-signal-safe
 * calls, and a thread reads the pipe and logs. Stop restores the default action and clears the
 * descriptor before it writes the quit byte, so no handler writes once the thread is gone.
 */
#include "plugin/interrupts.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace kyr {
namespace {

constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

// The write end of the watcher's pipe; only a signal handler and Stop use it.
std::atomic<int> g_interrupt_fd{-1};

void OnInterrupt(int) {
  // errno is restored so that the interrupted code does not see a failed write's error.
  int saved = errno;
  int fd = g_interrupt_fd.load();
  if (fd >= 0) (void)!::write(fd, &kInterrupt, 1);
  errno = saved;
}

}  // namespace

Status InterruptWatcher::Start(FrameworkLogger& log) {
  Result<Pipe> pipe = MakePipe();
  if (!pipe.ok()) return pipe.error();
  read_ = std::move(pipe.value().read);
  write_ = std::move(pipe.value().write);
  g_interrupt_fd.store(write_.get());
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return Error::FromErrno("catch SIGINT", errno);
  thread_ = std::thread([this, &log] {
    uint64_t count = 0;
    char c;
    for (;;) {
      ssize_t n = ::read(read_.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kQuit) return;
      log.Trace("plugin received interrupt signal, ignoring", "count", ++count);
    }
  });
  return Status();
}

void InterruptWatcher::Stop() {
  if (!thread_.joinable()) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  g_interrupt_fd.store(-1);
  (void)!::write(write_.get(), &kQuit, 1);
  thread_.join();
}

}  // namespace kyr
