// Driving the real plugin program the way its host does, for the fault tests and the load and
// scale programs: a work directory with its configuration file, the launch through the
// host-side launcher with the plugin's captured standard output kept for inspection, copy
// requests between the sshd test hosts, and reading the task files the plugin left on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/api_server/api_server.h"
#include "host/plugin_client/launcher.h"
#include "rsync/task/task.h"
#include "shared/interface.h"
#include "testutil/test_hosts.h"
#include "utils/error.h"

namespace kyr::host {

// The host ids the stand-in host API knows in these programs.
inline constexpr uint64_t kWorkHostId = 1;
inline constexpr uint64_t kSrcHostId = 2;
inline constexpr uint64_t kDstHostId = 3;

// The built plugin program.
std::string PluginProgram();

// Writes the plugin's configuration file: base64 of {"api":..., "work_dir":..., "work_host":1}.
void WriteConfig(const std::string& path, const std::string& api_url, const std::string& work_dir);

// Starts a stand-in host API and writes the plugin's configuration for it to <work>/config, with
// <work>/work as the plugin's work directory.
Result<std::unique_ptr<HostApiServer>> StartHostApi(const std::string& work,
                                                    HostApiServerOptions options = {});

// A test host as a request names it: logging in with the key account (its key staged through
// the host API) or with the password account.
RsyncHost KeyLogin(uint64_t id, const testing::TestHost& host);
RsyncHost PasswordLogin(uint64_t id, const testing::TestHost& host);

// A running plugin, its client and what it printed on its captured standard output.
//
// Thread-safety: rsync() may be used from any thread; the output accessors too.
class RunningPlugin {
 public:
  struct Options {
    std::string config_path;
    std::string socket_dir;
    // Variables added to the plugin's environment.
    std::map<std::string, std::string> env;
    bool auto_mtls = false;
  };
  static Result<std::unique_ptr<RunningPlugin>> Launch(Options options);

  Rsync& rsync() { return *rsync_; }
  PluginClient& client() { return *client_; }
  pid_t pid() const { return client_->pid(); }

  // Everything the plugin wrote to its captured standard output so far.
  std::string Stdout() const;
  // How often text occurs in the captured standard output.
  size_t StdoutCount(std::string_view text) const;
  // Waits (a hang guard of `limit`) until the captured standard output holds text `times` times.
  bool WaitForStdout(std::string_view text, size_t times = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  RunningPlugin() = default;

  std::unique_ptr<PluginClient> client_;
  std::unique_ptr<Rsync> rsync_;

  mutable std::mutex mu_;
  std::string stdout_;  // Guarded by mu_.
};

// Polls the task (every 20 ms; a hang guard of `limit`) until pred holds, and returns the last
// view read.
RsyncTaskInfo WaitForTask(Rsync& rsync, const std::string& id,
                          const std::function<bool(const RsyncTaskInfo&)>& pred,
                          std::chrono::milliseconds limit = std::chrono::minutes(2));
bool TaskEnded(const RsyncTaskInfo& task);

// Every task-*.json file of a task directory (file name -> its decoded record, or the decoding
// error).
std::map<std::string, Result<TaskInfo>> ReadTaskFiles(const std::string& task_dir);

// Makes a sparse file of the given size: long to send, nothing to store at the source.
void MakeSparseFile(const std::string& path, int64_t size);
// Makes dir/d/f00000 ... with `files` sparse files of `size` bytes each. rsync names every file
// on a line of its own, so copying such a tree reports progress all along (rsync separates the
// updates within one file by carriage returns only, which end no line).
void MakeSparseTree(const std::string& dir, int files, int64_t size);

}  // namespace kyr::host
