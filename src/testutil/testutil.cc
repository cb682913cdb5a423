/*
 * Process and filesystem helpers for tests, built on POSIX and Linux /proc. TempDir creates a
 * unique directory and removes it even when tests have stripped its permissions. RunProcess spawns
 * a command with piped stdio, a chosen environment and a deadline. The /proc scanners snapshot
 * running processes by group, ancestry or environment entry. Eventually polls a condition until a
 * time limit.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kyr::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kyr-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may have taken permissions away).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped because permissions follows links and would change the target outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // Errors go into ec, so the destructor never throws, even when something cannot be removed.
  std::filesystem::remove_all(path_, ec);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removals come before overrides, so a name that is both unset and set ends with the override,
  // e.g. A=1.
  for (const auto& name : opts.unset_env) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char pointers, so the arguments are copied into mutable strings.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the dup2 file actions clear that flag on
  // descriptors 0, 1 and 2 only.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  pid_t pid;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // A spawn failure returns at once with the reason in err and no exit code or signal filled in.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Feed stdin (small inputs only) and close it.
  if (!opts.stdin_data.empty()) {
    ssize_t ignored = ::write(in_pipe[1], opts.stdin_data.data(), opts.stdin_data.size());
    (void)ignored;
  }
  ::close(in_pipe[1]);

  // Reads stdout and stderr until both close. At the deadline the child is killed and reading
  // stops, so unread output is dropped.
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!killed) ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The poll timeout is the remaining time in milliseconds; an interrupted poll restarts with a
    // recomputed timeout.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      // More data is appended. End of file or a real error closes that pipe, while EINTR leaves it
      // open for the next round.
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Always reaps the child, including after the kill, and retries when interrupted.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only one of exit_code and signal is set; after a timeout kill, signal is SIGKILL.
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

void WriteTextFile(const std::string& path, const std::string& content) {
  // Binary mode writes the content byte for byte with no line-ending translation.
  std::ofstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Fields of /proc/<pid>/stat after the command name: state and process group.
bool ReadProcStat(int pid, char* state, int* pgid) {
  // Returns false when the process is gone, since its stat file can no longer be opened.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!f || !std::getline(f, text)) return false;
  // For "7 (a) b) S 1 7 ...", searching from the right finds the real closing parenthesis, leaving
  // "S 1 7", so the state is S and pgid is 7.
  size_t close = text.rfind(')');  // The command name may hold blanks and parentheses.
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  int ppid = 0;
  return static_cast<bool>(rest >> *state >> ppid >> *pgid);
}

}  // namespace

bool ProcessAlive(int pid) {
  char state = 0;
  int pgid = 0;
  // Zombie and dead states count as not alive, just like a missing /proc entry.
  return ReadProcStat(pid, &state, &pgid) && state != 'Z' && state != 'X';
}

std::vector<int> ProcessesInGroup(int pgid) {
  std::vector<int> members;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    char state = 0;
    int group = 0;
    // Processes that exit during the scan fail ReadProcStat and are skipped.
    if (ReadProcStat(pid, &state, &group) && group == pgid && state != 'Z' && state != 'X') {
      members.push_back(pid);
    }
  }
  return members;
}

std::map<int, std::string> DescendantProcesses(int root) {
  // Taken first as one snapshot, so the parent walk below never rereads /proc.
  std::map<int, std::pair<int, std::string>> living;  // pid -> parent, command name.
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(proc.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    // The command name lies between the first '(' and the last ')', so names that contain
    // parentheses stay whole.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    if (!(rest >> state >> ppid) || state == 'Z' || state == 'X') continue;
    living[std::stoi(name)] = {ppid, stat.substr(open + 1, close - open - 1)};
  }
  std::map<int, std::string> found;
  for (const auto& [pid, info] : living) {
    // Walks up from each process's parent until it finds root, passes pid 1 or reaches a parent
    // missing from the snapshot. For root 100 with 200 under it and 300 under 200, both 200 and
    // 300 are found; root itself never is.
    for (int p = info.first; p > 1; p = living.contains(p) ? living[p].first : 0) {
      if (p == root) {
        found[pid] = info.second;
        break;
      }
    }
  }
  return found;
}

std::map<int, std::string> ProcessesWithEnv(const std::string& entry) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // Environments are NUL-separated and the entry must match a whole "NAME=value" string. An
    // unreadable environ file matches nothing.
    std::ifstream environ_file(proc.path() / "environ", std::ios::binary);
    std::string var;
    bool marked = false;
    while (!marked && std::getline(environ_file, var, '\0')) marked = var == entry;
    if (!marked || !ProcessAlive(pid)) continue;
    std::ifstream comm(proc.path() / "comm");
    // The command name comes from comm; indexing creates the entry even if that read fails.
    std::getline(comm, found[pid]);
  }
  return found;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // done is checked before the deadline, so it runs at least once even with a zero limit; between
  // checks the loop sleeps 10 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10 * 1000);
  }
  return true;
}

// Fixed at compile time from the KYR_BIN_DIR macro; SourceDir does the same with KYR_SOURCE_DIR.
std::string BinDir() { return KYR_BIN_DIR; }

std::string SourceDir() { return KYR_SOURCE_DIR; }

}  // namespace kyr::testing
