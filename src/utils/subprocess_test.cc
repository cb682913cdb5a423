/*
 * Exercises Subprocess end to end with bash scripts: captured output and exit descriptions,
 * environment and working directory, pipe and descriptor redirects, start errors, descriptor
 * leaks, and the killing of process groups. RunScript and StartFamily are the shared drivers.
 * StartFamily builds a shell with a background sleep, so group behaviour can be seen through the
 * grandchild's pid. Scenarios that need this process to lose a starting thread or shut down run in
 * the subprocess_helper binary and are checked through its output. Grandchild deaths are polled
 * with Eventually because they happen asynchronously.
 */
#include "utils/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using testing::Eventually;
using testing::ProcessAlive;
using testing::ProcessesInGroup;

struct Finished {
  std::string out, err;
  ExitStatus status;
};

// Runs bash with the script, collecting both streams.
Finished RunScript(const std::string& script, SubprocessOptions options = {}) {
  options.argv = {"bash", "-c", script};
  options.stdout_to = Redirect::ToPipe();
  options.stderr_to = Redirect::ToPipe();
  Result<Subprocess> child = Subprocess::Start(options);
  EXPECT_TRUE(child.ok()) << child.error().message();
  // On a failed start an empty Finished is returned, so the caller's expectations fail instead of
  // dereferencing a missing child.
  if (!child.ok()) return {};
  Finished f;
  // stderr is drained on its own thread while stdout is read here; reading them one after the
  // other could deadlock once the child fills the unread pipe and blocks.
  std::thread err_reader([&] { f.err = ReadToEnd(child.value().stderr_pipe().get()); });
  f.out = ReadToEnd(child.value().stdout_pipe().get());
  err_reader.join();
  // Wait comes only after both pipes reached end of file, so the streams are complete when the
  // status is taken.
  Result<ExitStatus> status = child.value().Wait();
  EXPECT_TRUE(status.ok());
  if (status.ok()) f.status = *status;
  return f;
}

TEST(SubprocessTest, OutputAndExitDescriptions) {
  struct Case {
    std::string script, out, err, description;
  } cases[] = {
      {"echo hello; echo oops >&2", "hello\n", "oops\n", "exit status 0"},
      {"printf x; exit 3", "x", "", "exit status 3"},
      {"exit 255", "", "", "exit status 255"},
      {"kill -KILL $$", "", "", "signal: killed"},
      {"kill -TERM $$", "", "", "signal: terminated"},
      {"kill -HUP $$", "", "", "signal: hangup"},
      {"kill -USR1 $$", "", "", "signal: user defined signal 1"},
      {"kill -PIPE $$", "", "", "signal: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Finished f = RunScript(c.script);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.err, c.err);
    EXPECT_EQ(f.status.Description(), c.description);
    // success() holds exactly for exit code 0; a killed child has code -1 and is never a success.
    EXPECT_EQ(f.status.success(), c.description == "exit status 0");
  }
  // A signal without a known name is described by its number.
  EXPECT_EQ((ExitStatus{-1, 40, false}).Description(), "signal: signal 40");
  EXPECT_EQ((ExitStatus{-1, SIGSEGV, true}).Description(),
            "signal: segmentation fault (core dumped)");
}

TEST(SubprocessTest, EnvironmentWorkingDirectoryAndStdin) {
  ::setenv("KYR_SUBPROCESS_KEPT", "inherited", 1);
  ::setenv("KYR_SUBPROCESS_REPLACED", "old", 1);
  ::setenv("KYR_SUBPROCESS_REMOVED", "gone", 1);
  testing::TempDir dir;
  SubprocessOptions options;
  options.env = {{"KYR_SUBPROCESS_REPLACED", "new"}, {"KYR_SUBPROCESS_ADDED", "a b"}};
  options.unset_env = {"KYR_SUBPROCESS_REMOVED"};
  options.cwd = dir.path();
  // stdin keeps its default Redirect::Null(), so cat sees end of file at once and the script goes
  // on to print "stdin at end". ${VAR-unset} prints unset only when the variable is absent
  // altogether, and grep -c proves the replaced variable appears once rather than twice.
  Finished f = RunScript(
      "echo \"$KYR_SUBPROCESS_KEPT|$KYR_SUBPROCESS_REPLACED|$KYR_SUBPROCESS_ADDED|"
      "${KYR_SUBPROCESS_REMOVED-unset}|$(env | grep -c '^KYR_SUBPROCESS_REPLACED=')\"; pwd; "
      "cat; echo \"stdin at end\"",
      options);
  EXPECT_EQ(f.out, "inherited|new|a b|unset|1\n" + dir.path() + "\nstdin at end\n");
}

TEST(SubprocessTest, StdinPipeAndRedirectToDescriptor) {
  testing::TempDir dir;
  std::string log = dir.Join("log");
  // The file is opened close-on-exec, yet the child must still write to it, so ToFd has to place
  // the descriptor on the child's stdout and stderr itself.
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  SubprocessOptions options;
  options.argv = {"bash", "-c", "tr a-z A-Z; echo to-err >&2"};
  options.stdin_to = Redirect::ToPipe();
  options.stdout_to = Redirect::ToFd(file.get());
  options.stderr_to = Redirect::ToFd(file.get());
  Result<Subprocess> child = Subprocess::Start(options);
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE(WriteAll(child.value().stdin_pipe().get(), "piped\n").ok());
  // Closing the parent's end gives tr end of file; without it tr keeps reading and Wait never
  // returns.
  child.value().stdin_pipe().Reset();
  Result<ExitStatus> status = child.value().Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(testing::ReadTextFile(log), "PIPED\nto-err\n");
}

TEST(SubprocessTest, StartErrorsNameTheCause) {
  testing::TempDir dir;
  std::string not_executable = dir.Join("script");
  // The test expects exec to refuse this script with Permission denied rather than run it.
  testing::WriteTextFile(not_executable, "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::string cwd, error;
  } cases[] = {
      {{"kyr-no-such-program"},
       "",
       "exec: \"kyr-no-such-program\": executable file not found in $PATH"},
      {{not_executable}, "", "exec " + not_executable + ": Permission denied"},
      {{"true"},
       dir.Join("missing"),
       "chdir " + dir.Join("missing") + ": No such file or directory"},
      {{}, "", "start process: no program given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SubprocessOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    Result<Subprocess> child = Subprocess::Start(options);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message(), c.error);
  }
}

TEST(SubprocessTest, DescriptorsWithoutCloseOnExecDoNotLeak) {
  testing::TempDir dir;
  // A descriptor left open across exec; the script checks its own /proc fd table for that number.
  // ASSERT_GE rules out a standard stream number, which the child always has.
  int leaky = ::open(dir.path().c_str(), O_RDONLY);  // Deliberately without O_CLOEXEC.
  ASSERT_GE(leaky, 3);
  Finished f =
      RunScript("test -e /proc/$$/fd/" + std::to_string(leaky) + " && echo leaked || echo closed");
  ::close(leaky);
  EXPECT_EQ(f.out, "closed\n");
}

// A child that starts a grandchild, prints the grandchild's pid and then waits.
Subprocess StartFamily(const std::string& script_tail, std::string* grandchild_pid) {
  SubprocessOptions options;
  // The trap makes the shell ignore TERM, INT and HUP, so only SIGKILL can end it; $! is the
  // background sleep's pid.
  options.argv = {"bash", "-c", "trap '' TERM INT HUP; sleep 1000 & echo $!; " + script_tail};
  options.stdout_to = Redirect::ToPipe();
  Result<Subprocess> child = Subprocess::Start(options);
  EXPECT_TRUE(child.ok());
  Subprocess process = std::move(child).value();
  std::string line;
  char c;
  while (::read(process.stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  *grandchild_pid = line;
  return process;
}

TEST(SubprocessTest, KillEndsTheWholeGroupEvenWhenSignalsAreIgnored) {
  std::string grandchild;
  Subprocess child = StartFamily("wait", &grandchild);
  ASSERT_FALSE(grandchild.empty());
  int pid = child.pid();
  // The group id is the child's pid, and the group holds exactly the shell and its sleep.
  EXPECT_EQ(ProcessesInGroup(pid).size(), 2u);  // Its own group: the shell and the sleep.
  EXPECT_NE(::getpgid(pid), ::getpgid(0));

  // Kill runs on another thread while this thread is blocked in Wait, the cancellation path.
  std::thread killer([&child] { child.Kill(); });  // Kill from another thread while waiting.
  Result<ExitStatus> status = child.Wait();
  killer.join();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->Description(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(grandchild)); }));
  // The group id may already belong to someone else, so Kill after reaping must send nothing.
  child.Kill();  // After reaping: does nothing.
}

TEST(SubprocessTest, LeftoversAreKilledOnRequestSoPipesReachEndOfFile) {
  struct Case {
    Subprocess::Leftovers leftovers;
    bool grandchild_survives;
  } cases[] = {{Subprocess::Leftovers::kKill, false}, {Subprocess::Leftovers::kLeave, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grandchild_survives);
    std::string grandchild;
    Subprocess child = StartFamily("exit 4", &grandchild);
    // With kKill the still-running sleep dies before the shell is reaped; with kLeave it keeps its
    // copy of the stdout write end.
    Result<ExitStatus> status = child.Wait(c.leftovers);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->Description(), "exit status 4");
    int gpid = std::stoi(grandchild);
    if (c.grandchild_survives) {
      EXPECT_TRUE(ProcessAlive(gpid));
      ::kill(gpid, SIGKILL);
    }
    // The grandchild held the write end of stdout; now nobody does.
    EXPECT_EQ(ReadToEnd(child.stdout_pipe().get()), "");
    EXPECT_TRUE(Eventually([&] { return !ProcessAlive(gpid); }));
  }
}

TEST(SubprocessTest, DestroyingAnUnwaitedHandleKillsAndReaps) {
  std::string grandchild;
  int pid;
  {
    Subprocess child = StartFamily("wait", &grandchild);
    pid = child.pid();
  }
  // No Eventually here: the destructor kills and reaps before it returns.
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(grandchild)); }));
  // A zombie would still have a /proc entry; its absence shows the child was reaped, not just
  // killed.
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat"));  // Reaped.
}

TEST(SubprocessTest, ChildOutlivesTheStartingThreadButNotTheProcess) {
  SubprocessOptions options;
  options.argv = {testing::BinDir() + "/../tests/subprocess_helper", "thread-child"};
  options.stdout_to = Redirect::ToPipe();
  Result<Subprocess> helper = Subprocess::Start(options);
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  std::string line;
  char c;
  while (::read(helper.value().stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  // The pid of the sleep that the helper started from a thread which has already ended.
  int grandchild = std::stoi(line);
  // The thread that started it has ended; the child lives on while the helper lives.
  EXPECT_TRUE(ProcessAlive(grandchild));
  // Killing only the helper (not its group: the sleep has a group of its own) must take the
  // child along through the parent-death signal.
  ::kill(helper.value().pid(), SIGKILL);
  // Only the helper itself is killed; the sleep sits in a group of its own, so only the
  // parent-death signal can end it.
  EXPECT_EQ(helper.value().Wait()->Description(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); }));
}

TEST(SubprocessTest, KillAllEndsEveryGroupAndRefusesNewChildren) {
  testing::ProcessResult r =
      testing::RunProcess({testing::BinDir() + "/../tests/subprocess_helper", "kill-all"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream out(r.out);
  int a = 0, b = 0;
  // The helper first prints both children's pids, which are also their group ids.
  out >> a >> b;
  std::string rest((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  // Both children were ended by SIGKILL, and a start after KillAllChildProcessGroups is refused.
  EXPECT_EQ(rest, "\nsignal: killed\nsignal: killed\nstart true: process is shutting down\n");
  // The grandchildren of both groups are gone too.
  EXPECT_TRUE(Eventually([&] { return ProcessesInGroup(a).empty(); }));
  EXPECT_TRUE(Eventually([&] { return ProcessesInGroup(b).empty(); }));
}

}  // namespace
}  // namespace kyr
