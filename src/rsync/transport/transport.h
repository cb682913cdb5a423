// The interface between the scheduler and the transfer subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "rsync/task/task.h"
#include "utils/error.h"

namespace kyr {

// Receives the reports of one transfer: a percent (-1 for a message line without a
// percentage) and a line of text. It is called from the calling thread and from the two output
// reader threads of a run, so it must tolerate concurrent calls. An empty callback is allowed.
using ProgressCallback = std::function<void(int64_t percent, std::string_view line)>;

// Moves data for the scheduler. Every operation blocks until its transfer has ended and may run
// concurrently with others. Cancelling `cancel` ends the running transfer (its processes are
// killed) and makes the operation return an error; a cancelled token makes a new operation fail
// at once without starting anything.
class Transport {
 public:
  virtual ~Transport() = default;

  // Copies between two local paths, or over the given remote-shell command; never sshpass.
  virtual Status Sync(std::stop_token cancel, const std::string& src, const std::string& dst,
                      const std::string& mode, const std::string& remote_shell,
                      const ProgressCallback& progress) = 0;
  // Pull: copies remote_path on host into local_path.
  virtual Status SyncFromRemote(std::stop_token cancel, const TaskHost& host,
                                const std::string& remote_path, const std::string& local_path,
                                const std::string& mode, const ProgressCallback& progress) = 0;
  // Push: creates the remote directory, then copies local_path to remote_path on host.
  virtual Status SyncToRemote(std::stop_token cancel, const std::string& local_path,
                              const TaskHost& host, const std::string& remote_path,
                              const std::string& mode, const ProgressCallback& progress) = 0;
};

}  // namespace kyr
