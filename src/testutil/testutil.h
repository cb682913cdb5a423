// Helpers for tests: temporary directories and running a program to completion.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kyr::testing {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ProcessResult {
  int exit_code = -1;  // Exit status, or -1 when killed by a signal.
  int signal = 0;      // The signal that ended it, or 0.
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // Variables to set.
  // Variables to remove from the inherited environment.
  std::vector<std::string> unset_env;
  std::string stdin_data;
  std::string cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Runs argv[0] (searched in PATH) with the current environment adjusted by opts, collects its
// output and waits for it; kills it with SIGKILL after the timeout.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Writes content to path (creating parents is the caller's job); aborts the test on failure.
void WriteTextFile(const std::string& path, const std::string& content);
std::string ReadTextFile(const std::string& path);

// True while pid names a process that has not ended (a zombie counts as ended).
bool ProcessAlive(int pid);
// The processes of process group pgid that have not ended.
std::vector<int> ProcessesInGroup(int pgid);
// Every process below root (children, their children, ...) that has not ended, with its command
// name. Processes that were reparented after their parent ended are no longer found.
std::map<int, std::string> DescendantProcesses(int root);
// The processes that have not ended and whose environment holds the entry "NAME=value", with
// their command names. An environment marker set on a program is inherited by everything it
// starts, so this finds what a program left running even after it was reparented.
std::map<int, std::string> ProcessesWithEnv(const std::string& entry);
// Polls `done` until it returns true or `limit` has passed (a hang guard, not a time limit
// under test); returns its last answer.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

// The build's bin directory and the source tree.
std::string BinDir();
std::string SourceDir();

}  // namespace kyr::testing
