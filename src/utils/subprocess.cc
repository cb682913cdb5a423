#include "utils/subprocess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace kyr {
namespace {

// The live children, so that Kill() never signals a group id that may have been reused and
// KillAllChildProcessGroups() finds every group.
struct Registry {
  std::mutex mu;
  std::set<pid_t> live;        // Guarded by mu. Children not reaped yet.
  bool shutting_down = false;  // Guarded by mu. Set by KillAllChildProcessGroups().
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // Never destroyed: used until exit.
  return *registry;
}

// Runs jobs on one thread that lives as long as the process. Children are forked here so that
// their parent-death signal fires when the process ends, not when some worker thread ends.
class SpawnThread {
 public:
  static SpawnThread& Get() {
    static SpawnThread* thread = new SpawnThread();  // Never destroyed: the thread never ends.
    return *thread;
  }

  // Runs job on the spawn thread and returns its result.
  template <typename T>
  T Run(std::function<T()> job) {
    // Shared, because the spawn thread may still be returning from the task when the result
    // has already reached the caller.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(job));
    std::future<T> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  SpawnThread() {
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    // With every signal blocked here, no handler of this process can run in a fresh child
    // between fork and exec; the child unblocks them after resetting the dispositions.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
};

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls
// are made, so nothing may be allocated there.
struct ChildPlan {
  std::string program;  // Resolved path.
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  int stdio[3] = {-1, -1, -1};  // Descriptor for 0, 1, 2, or -1 to inherit. All >= 3.
};

// Where a child failed before its program could start.
enum class Stage { kChdir, kExec, kSetup };

// What the child reports through the status pipe when it fails before exec.
struct ChildFailure {
  Stage stage;
  int err;
};

[[noreturn]] void FailInChild(int status_fd, Stage stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(status_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child. Only async-signal-safe calls.
[[noreturn]] void RunChild(const ChildPlan& plan, char* const* argv, char* const* envp,
                           pid_t parent, int status_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // Fails harmlessly.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::setpgid(0, 0) != 0) FailInChild(status_fd, Stage::kSetup);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) FailInChild(status_fd, Stage::kSetup);
  // The parent may have died before prctl took effect; then no signal will ever come.
  if (::getppid() != parent) ::_exit(127);

  for (int target = 0; target < 3; ++target) {
    if (plan.stdio[target] >= 0 && ::dup2(plan.stdio[target], target) < 0) {
      FailInChild(status_fd, Stage::kSetup);
    }
  }
  // Descriptors opened elsewhere in this process without close-on-exec must not leak.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) FailInChild(status_fd, Stage::kChdir);
  ::execve(plan.program.c_str(), argv, envp);
  FailInChild(status_fd, Stage::kExec);
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it holds a slash, else the first executable in PATH.
// Empty PATH entries (the working directory) are skipped.
Result<std::string> ResolveProgram(const std::string& name, const std::string& path_var) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (!dir.empty() && !name.empty() && IsExecutableFile(dir + "/" + name)) {
      return dir + "/" + name;
    }
    start = end + 1;
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

std::vector<std::string> ChildEnvironment(const SubprocessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    bool unset = std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
                 options.unset_env.end();
    if (!unset && options.env.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  return env;
}

std::string PathVariable(const SubprocessOptions& options) {
  auto it = options.env.find("PATH");
  if (it != options.env.end()) return it->second;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// A close-on-exec duplicate numbered 3 or above, so that placing the child's standard streams
// can never overwrite another source descriptor.
Result<UniqueFd> DupAbove2(int fd, std::string_view what) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) return Error::FromErrno(std::string("dup ") + std::string(what), errno);
  return UniqueFd(dup);
}

// Prepares the child's descriptor for one stream. `keep` receives what must stay open until
// the child has started; `parent_end` the parent's end of a new pipe.
Status PrepareStream(const Redirect& redirect, bool child_reads, std::string_view what,
                     int* child_fd, std::vector<UniqueFd>* keep, UniqueFd* parent_end) {
  switch (redirect.kind) {
    case Redirect::Kind::kInherit:
      *child_fd = -1;
      return Status();
    case Redirect::Kind::kNull: {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return Error::FromErrno("open /dev/null", errno);
      keep->emplace_back(fd);
      break;
    }
    case Redirect::Kind::kPipe: {
      Result<Pipe> pipe = MakePipe();
      if (!pipe.ok()) return pipe.error();
      Pipe p = std::move(pipe).value();
      *parent_end = std::move(child_reads ? p.write : p.read);
      keep->push_back(std::move(child_reads ? p.read : p.write));
      break;
    }
    case Redirect::Kind::kFd: {
      Result<UniqueFd> dup = DupAbove2(redirect.fd, what);
      if (!dup.ok()) return dup.error();
      keep->push_back(std::move(dup).value());
      break;
    }
  }
  if (keep->back().get() < 3) {
    Result<UniqueFd> dup = DupAbove2(keep->back().get(), what);
    if (!dup.ok()) return dup.error();
    keep->back() = std::move(dup).value();
  }
  *child_fd = keep->back().get();
  return Status();
}

Error ChildFailureError(const ChildFailure& failure, const ChildPlan& plan) {
  switch (failure.stage) {
    case Stage::kChdir:
      return Error::FromErrno("chdir " + plan.cwd, failure.err);
    case Stage::kExec:
      return Error::FromErrno("exec " + plan.program, failure.err);
    case Stage::kSetup:
      break;
  }
  return Error::FromErrno("set up child for " + plan.program, failure.err);
}

// The child's program, arguments, environment and working directory; its descriptors are set
// later.
Result<ChildPlan> MakePlan(const SubprocessOptions& options) {
  if (options.argv.empty()) return Error("start process: no program given");
  Result<std::string> program = ResolveProgram(options.argv[0], PathVariable(options));
  if (!program.ok()) return program.error();
  ChildPlan plan;
  plan.program = std::move(program).value();
  plan.argv = options.argv;
  plan.envp = ChildEnvironment(options);
  plan.cwd = options.cwd;
  return plan;
}

// Forks on the spawn thread and registers the child. Returns the pid or the fork's errno.
Result<pid_t> ForkChild(const ChildPlan& plan, char* const* argv, char* const* envp,
                        int status_fd) {
  pid_t parent = ::getpid();
  return SpawnThread::Get().Run<Result<pid_t>>([&]() -> Result<pid_t> {
    Registry& registry = TheRegistry();
    // Holding the registry lock across fork means KillAllChildProcessGroups() can never miss
    // a child that was forked but not yet listed.
    std::lock_guard<std::mutex> lock(registry.mu);
    if (registry.shutting_down) {
      return Error("start " + plan.argv[0] + ": process is shutting down");
    }
    pid_t pid = ::fork();
    if (pid < 0) return Error::FromErrno("fork " + plan.program, errno);
    if (pid == 0) RunChild(plan, argv, envp, parent, status_fd);
    // Set here too, so the group exists before anyone can signal it.
    ::setpgid(pid, pid);
    registry.live.insert(pid);
    return pid;
  });
}

// Reads the child's report from the status pipe: nothing means exec succeeded.
std::optional<ChildFailure> ReadChildFailure(int fd) {
  ChildFailure failure{};
  for (;;) {
    ssize_t n = ::read(fd, &failure, sizeof failure);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof failure)) return failure;
    return std::nullopt;
  }
}

// Go's names for signals ("signal: killed").
constexpr std::pair<int, const char*> kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

const char* SignalName(int sig) {
  for (const auto& [number, name] : kSignalNames) {
    if (number == sig) return name;
  }
  return nullptr;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ExitStatus::Description() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* name = SignalName(signal);
  std::string text =
      "signal: " + (name != nullptr ? std::string(name) : "signal " + std::to_string(signal));
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<Subprocess> Subprocess::Start(const SubprocessOptions& options) {
  Result<ChildPlan> planned = MakePlan(options);
  if (!planned.ok()) return planned.error();
  ChildPlan& plan = planned.value();
  std::vector<UniqueFd> keep;  // Child ends: closed here once the child has started.
  UniqueFd parent_ends[3];
  const Redirect* redirects[3] = {&options.stdin_to, &options.stdout_to, &options.stderr_to};
  const char* names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    Status s =
        PrepareStream(*redirects[i], i == 0, names[i], &plan.stdio[i], &keep, &parent_ends[i]);
    if (!s.ok()) return s.error();
  }
  Result<Pipe> status_pipe = MakePipe();
  if (!status_pipe.ok()) return status_pipe.error();

  std::vector<char*> argv = CStrings(plan.argv);
  std::vector<char*> envp = CStrings(plan.envp);
  Result<pid_t> pid = ForkChild(plan, argv.data(), envp.data(), status_pipe->write.get());
  if (!pid.ok()) return pid.error();
  Subprocess child(*pid);
  keep.clear();
  Pipe status = std::move(status_pipe).value();
  status.write.Reset();
  if (std::optional<ChildFailure> failure = ReadChildFailure(status.read.get())) {
    Result<ExitStatus> ignored = child.Wait();
    (void)ignored;
    return ChildFailureError(*failure, plan);
  }
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    KillAndReap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Subprocess::~Subprocess() { KillAndReap(); }

void Subprocess::KillAndReap() {
  if (pid_ < 0 || status_.has_value()) return;
  Kill();
  Result<ExitStatus> ignored = Wait();
  (void)ignored;
}

void Subprocess::Kill() {
  if (pid_ < 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  if (registry.live.count(pid_) != 0) ::kill(-pid_, SIGKILL);
}

Result<ExitStatus> Subprocess::Wait(Leftovers leftovers) {
  if (status_.has_value()) return *status_;
  if (pid_ < 0) return Error("wait: no process");
  // Wait without reaping first: while the child is a zombie its pid, and so its group id,
  // cannot be reused, so the group can still be signalled safely.
  siginfo_t info{};
  int err = 0;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  Registry& registry = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (err == 0 && leftovers == Leftovers::kKill) ::kill(-pid_, SIGKILL);
    // Unlisted before reaping: from here on Kill() never signals this group id again.
    registry.live.erase(pid_);
  }
  int raw = 0;
  while (err == 0 && ::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) err = errno;
  }
  if (err != 0) {
    // Reaped elsewhere (or never ours): remember it as gone so no later call signals it.
    status_ = ExitStatus{};
    return Error::FromErrno("wait " + std::to_string(pid_), err);
  }
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
    status.core_dumped = WCOREDUMP(raw);
  }
  status_ = status;
  return status;
}

void KillAllChildProcessGroups() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.shutting_down = true;
  for (pid_t pid : registry.live) ::kill(-pid, SIGKILL);
}

}  // namespace kyr
