#include "rsync/transport/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "rsync/transport/output_parser.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr {
namespace {

// What a reader still takes in once the shell has exited and the rest of its group is killed:
// only output that someone outside the group keeps writing can exceed it.
constexpr size_t kDrainLimit = 4 * 1024 * 1024;

// A read that ends short of the space offered and below this size means the reader has caught
// up with the writer.
constexpr size_t kShortRead = 4096;
// How long a reader that has caught up lets output gather before it reads again. The pipes are
// enlarged (kPipeSize) so that the writer never waits for the reader in that time.
constexpr std::chrono::milliseconds kBatchDelay(2);
constexpr int kPipeSize = 1024 * 1024;

// Raised once the shell has exited: its readers then take in what is already written and end,
// even when a process that left the group still holds the pipe open.
class FinishSignal {
 public:
  static Result<FinishSignal> Create() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0) return Error::FromErrno("eventfd", errno);
    return FinishSignal(UniqueFd(fd));
  }
  void Raise() {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
  }
  int fd() const { return fd_.get(); }

 private:
  explicit FinishSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Reads one pipe until its end, a read error, or the finish signal followed by a moment when
// nothing more is readable.
class PipeDrain {
 public:
  PipeDrain(int fd, int finish_fd) : fd_(fd), finish_fd_(finish_fd) {}

  // Reads once into buf; 0 when the stream has ended for this reader.
  size_t Read(char* buf, size_t size) {
    for (;;) {
      if (!draining_) {
        // After a short read the writer is producing lines one by one: give it a moment to
        // write several, so that a burst of lines costs one wake-up instead of one each.
        if (caught_up_) std::this_thread::sleep_for(kBatchDelay);
        if (!WaitReadable()) return 0;
      }
      ssize_t n = ::read(fd_, buf, size);
      if (n > 0) {
        if (draining_ && (drained_ += static_cast<size_t>(n)) > kDrainLimit) return 0;
        // Caught up: the read got less than it asked for, and not much.
        caught_up_ = static_cast<size_t>(n) < std::min(size, kShortRead + 1);
        return static_cast<size_t>(n);
      }
      if (n < 0 && (errno == EINTR || (errno == EAGAIN && !draining_))) continue;
      return 0;  // End of stream, nothing left after the finish, or a read error.
    }
  }

 private:
  // Blocks until the pipe is readable or the finish signal is raised. False on a poll error.
  bool WaitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {finish_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) {
        draining_ = true;
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
      }
      return true;
    }
  }

  const int fd_;
  const int finish_fd_;
  bool draining_ = false;
  bool caught_up_ = false;
  size_t drained_ = 0;
};

// Best effort: a pipe that keeps its default size still works, only with more wake-ups.
void EnlargePipe(const Pipe& pipe) { ::fcntl(pipe.read.get(), F_SETPIPE_SZ, kPipeSize); }

Result<Subprocess> StartShell(const std::string& command, const std::string& password,
                              int stdout_fd, int stderr_fd) {
  SubprocessOptions options;
  options.argv = {"bash", "-c", command};
  options.env["SHELL"] = "/bin/bash";
  if (!password.empty()) options.env["SSHPASS"] = password;
  options.stdin_to = Redirect::Null();
  options.stdout_to = Redirect::ToFd(stdout_fd);
  options.stderr_to = Redirect::ToFd(stderr_fd);
  return Subprocess::Start(options);
}

// Runs the readers on threads of their own while the calling thread waits for the shell; then
// kills what the shell left in its group, releases the readers and joins them.
Result<ExitStatus> WaitWithReaders(Subprocess& shell, FinishSignal& finish,
                                   std::vector<std::function<void()>> readers) {
  std::vector<std::thread> threads;
  std::optional<Error> thread_error;
  for (auto& reader : readers) {
    try {
      threads.emplace_back(std::move(reader));
    } catch (const std::system_error& e) {
      thread_error = Error(std::string("start reader: ") + e.what());
      shell.Kill();
      break;
    }
  }
  Result<ExitStatus> status = shell.Wait(Subprocess::Leftovers::kKill);
  finish.Raise();
  for (auto& t : threads) t.join();
  if (thread_error.has_value()) return *thread_error;
  return status;
}

// The two pipes and the finish signal of one run.
struct RunPipes {
  Pipe out;
  Pipe err;
  FinishSignal finish;
};

Result<RunPipes> MakeRunPipes() {
  Result<Pipe> out = MakePipe();
  if (!out.ok()) return Error::Wrap("failed to get stdout pipe", out.error());
  Result<Pipe> err = MakePipe();
  if (!err.ok()) return Error::Wrap("failed to get stderr pipe", err.error());
  Result<FinishSignal> finish = FinishSignal::Create();
  if (!finish.ok()) return Error::Wrap("failed to start rsync", finish.error());
  EnlargePipe(*out);
  EnlargePipe(*err);
  return RunPipes{std::move(out).value(), std::move(err).value(), std::move(finish).value()};
}

// The closing report and the result of a run whose shell has ended.
Status RunOutcome(const Result<ExitStatus>& status, std::string_view errors, Reporter& reporter) {
  if (status.ok() && status->success()) {
    reporter.Report(100, "rsync completed", "");
    return Status();
  }
  std::string description = status.ok() ? status->Description() : status.error().message();
  std::string message =
      "rsync exited with error: " + description + ", stderr: " + std::string(TrimSpace(errors));
  reporter.Report(-1, "[错误] ", message);
  return Error(message);
}

}  // namespace

Status runRsync(std::stop_token cancel, const std::string& command, const std::string& password,
                const ProgressCallback& progress) {
  Reporter reporter(progress);
  reporter.Report(-1, "正在执行命令: ", command);
  Result<RunPipes> pipes = MakeRunPipes();
  if (!pipes.ok()) return pipes.error();
  if (cancel.stop_requested()) return Error("failed to start rsync: context canceled");
  RunPipes& p = pipes.value();
  Result<Subprocess> shell = StartShell(command, password, p.out.write.get(), p.err.write.get());
  if (!shell.ok()) return Error::Wrap("failed to start rsync", shell.error());
  p.out.write.Reset();
  p.err.write.Reset();
  std::stop_callback kill_on_cancel(cancel, [&shell] { shell.value().Kill(); });

  std::string errors;  // Written by the error reader only; read after it has ended.
  auto read_output = [&] {
    OutputParser parser(progress);
    PipeDrain drain(p.out.read.get(), p.finish.fd());
    ForEachLine(drain, [&parser](std::string_view line) { parser.OnLine(line); });
  };
  auto read_errors = [&] {
    Reporter error_reporter(progress);
    PipeDrain drain(p.err.read.get(), p.finish.fd());
    ForEachLine(drain, [&](std::string_view line) {
      errors.append(line).push_back('\n');
      error_reporter.Report(-1, "[错误输出] ", line);
    });
  };
  Result<ExitStatus> status = WaitWithReaders(shell.value(), p.finish, {read_output, read_errors});
  return RunOutcome(status, errors, reporter);
}

Status runShellCollectingOutput(std::stop_token cancel, const std::string& command,
                                const std::string& password, std::string* output) {
  output->clear();
  if (cancel.stop_requested()) return Error("context canceled");
  Result<Pipe> pipe = MakePipe();
  if (!pipe.ok()) return pipe.error();
  Result<FinishSignal> finish = FinishSignal::Create();
  if (!finish.ok()) return finish.error();
  int write_end = pipe->write.get();
  Result<Subprocess> shell = StartShell(command, password, write_end, write_end);
  if (!shell.ok()) return shell.error();
  pipe.value().write.Reset();
  std::stop_callback kill_on_cancel(cancel, [&shell] { shell.value().Kill(); });

  auto collect = [&] {
    PipeDrain drain(pipe->read.get(), finish->fd());
    char buf[4096];
    while (size_t n = drain.Read(buf, sizeof buf)) output->append(buf, n);
  };
  Result<ExitStatus> status = WaitWithReaders(shell.value(), finish.value(), {collect});
  if (!status.ok()) return status.error();
  if (!status->success()) return Error(status->Description());
  return Status();
}

}  // namespace kyr
