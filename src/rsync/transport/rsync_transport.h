// RsyncTransport: the Transport that runs every transfer as one rsync run over ssh.
#pragma once

#include <stop_token>
#include <string>

#include "rsync/task/task.h"
#include "rsync/transport/command.h"
#include "rsync/transport/transport.h"
#include "utils/error.h"

namespace kyr {

// Stateless; one instance serves every task, and calls may run concurrently.
//
// Before anything runs, SyncFromRemote and SyncToRemote refuse a host or user that ssh or rsync
// could read as an option (checkRemoteLogin), and SyncToRemote refuses an empty remote path
// (with --delete, it would mirror into the login directory). Errors of the rsync run are
// returned unchanged (see runRsync).
class RsyncTransport final : public Transport {
 public:
  Status Sync(std::stop_token cancel, const std::string& src, const std::string& dst,
              const std::string& mode, const std::string& remote_shell,
              const ProgressCallback& progress) override;
  // Reports "开始从 <remote> 同步到 <local>", "同步模式: <mode>", "认证方式: <auth mode>" before
  // the run. A remote path with a trailing slash copies the directory's contents.
  Status SyncFromRemote(std::stop_token cancel, const TaskHost& host,
                        const std::string& remote_path, const std::string& local_path,
                        const std::string& mode, const ProgressCallback& progress) override;
  // Creates the remote directory first (a failure there is reported as a warning and the push
  // goes on), then reports the start lines as SyncFromRemote does plus
  // "源路径格式: <local>, 目标路径格式: <remote>", and runs rsync.
  Status SyncToRemote(std::stop_token cancel, const std::string& local_path, const TaskHost& host,
                      const std::string& remote_path, const std::string& mode,
                      const ProgressCallback& progress) override;
};

// "user@host", or the host alone without a user.
std::string userAndHost(const TaskHost& host);

// Where a push goes: the remote path (gaining a trailing slash when the local path has one)
// and the remote directory to create before it (the remote path itself for a local directory,
// else its parent, "/" for a bare name).
struct PushTarget {
  std::string remote_path;
  std::string directory;
};
PushTarget planPush(const std::string& local_path, const std::string& remote_path);

// The ssh command line that creates `dir` (with parents) on the host, and the password for
// SSHPASS (empty without sshpass).
RsyncCommand buildCreateDirectoryCommand(const std::string& dir, const TaskHost& host);

// Runs that command. On failure reports (-1, "[警告] 创建远程目录失败: <why>, 输出: <output>")
// and returns an error with the text after "[警告] ".
Status createRemoteDirectory(std::stop_token cancel, const std::string& dir,
                             const ProgressCallback& progress, const TaskHost& host);

}  // namespace kyr
