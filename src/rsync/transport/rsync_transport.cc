/*
 * Runs rsync transfers: between local paths or over a caller-supplied remote shell, from a remote
 * host, and to one. Both remote directions check the login words first, report start lines, build
 * the command from the host record and hand the command text and password to runRsync. A push
 * first works out the remote path and the directory to create, runs "mkdir -p" over ssh, and goes
 * on with the transfer even when that fails, after a warning.
 */
#include "rsync/transport/rsync_transport.h"

#include <sys/stat.h>

#include <vector>

#include "rsync/transport/runner.h"
#include "utils/shell_quote.h"
#include "utils/strings.h"

namespace kyr {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts; a missing path gives false.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void Report(const ProgressCallback& progress, std::string_view text) {
  if (progress) progress(-1, text);
}

void ReportStart(const ProgressCallback& progress, const std::string& from, const std::string& to,
                 const std::string& mode, const TaskHost& host) {
  if (!progress) return;
  progress(-1, "开始从 " + from + " 同步到 " + to);
  progress(-1, "同步模式: " + mode);
  progress(-1, "认证方式: " + host.AuthMode);
}

}  // namespace

std::string userAndHost(const TaskHost& host) {
  // Without a user only the host is named, and ssh chooses the login name.
  return host.User.empty() ? host.Host : host.User + "@" + host.Host;
}

PushTarget planPush(const std::string& local_path, const std::string& remote_path) {
  PushTarget target{remote_path, ""};
  // A local "a/" and remote "/r/x" give "/r/x/", so both sides end in a slash.
  if (local_path.ends_with('/') && !remote_path.empty() && !remote_path.ends_with('/')) {
    target.remote_path += '/';
  }
  // A directory's remote path is itself the directory to create: "/r/x/" gives "/r/x". A file's
  // parent is created instead, "/r/f.txt" giving "/r"; when DirName yields "." the root is used.
  if (IsDirectory(local_path)) {
    std::string_view dir = target.remote_path;
    if (dir.ends_with('/')) dir.remove_suffix(1);
    target.directory = dir;
  } else {
    target.directory = DirName(target.remote_path);
    if (target.directory == ".") target.directory = "/";
  }
  return target;
}

RsyncCommand buildCreateDirectoryCommand(const std::string& dir, const TaskHost& host) {
  // The user is given as "user@host" rather than "-l", and ssh is used even when the host has no
  // auth mode.
  std::vector<std::string> words = {"ssh"};
  if (host.Port > 0) words.push_back("-p " + std::to_string(host.Port));
  if (usesKeyFile(host)) words.push_back("-i " + shellQuote(host.KeyPath));
  words.emplace_back("-o StrictHostKeyChecking=accept-new");
  words.push_back(shellQuote(userAndHost(host)));
  // "--" keeps a directory that begins with "-" from being read as an option of mkdir.
  words.push_back(shellQuote("mkdir -p -- " + shellQuote(dir)));
  RsyncCommand result;
  for (const auto& w : words) result.command += (result.command.empty() ? "" : " ") + w;
  if (usesSshpass(host)) {
    result.command = "sshpass -e " + result.command;
    result.password = host.Password;
  }
  return result;
}

Status createRemoteDirectory(std::stop_token cancel, const std::string& dir,
                             const ProgressCallback& progress, const TaskHost& host) {
  RsyncCommand command = buildCreateDirectoryCommand(dir, host);
  std::string output;
  // The collected output is only used to explain a failure.
  Status status = runShellCollectingOutput(cancel, command.command, command.password, &output);
  if (status.ok()) return status;
  std::string message = "创建远程目录失败: " + status.error().message() + ", 输出: " + output;
  Report(progress, "[警告] " + message);
  return Error(message);
}

Status RsyncTransport::Sync(std::stop_token cancel, const std::string& src, const std::string& dst,
                            const std::string& mode, const std::string& remote_shell,
                            const ProgressCallback& progress) {
  // No login check and no start reports here, and never sshpass.
  return runRsync(cancel, buildLocalRsyncCommand(src, dst, mode, remote_shell), "", progress);
}

Status RsyncTransport::SyncFromRemote(std::stop_token cancel, const TaskHost& host,
                                      const std::string& remote_path, const std::string& local_path,
                                      const std::string& mode, const ProgressCallback& progress) {
  // The check runs before any report or command.
  if (Status ok = checkRemoteLogin(host); !ok.ok()) return ok;
  std::string remote = userAndHost(host) + ":" + remote_path;
  ReportStart(progress, remote, local_path, mode, host);
  RsyncCommand command = buildRsyncCommand(remote, local_path, mode, host);
  return runRsync(cancel, command.command, command.password, progress);
}

Status RsyncTransport::SyncToRemote(std::stop_token cancel, const std::string& local_path,
                                    const TaskHost& host, const std::string& remote_path,
                                    const std::string& mode, const ProgressCallback& progress) {
  if (Status ok = checkRemoteLogin(host); !ok.ok()) return ok;
  // An empty path would leave "user@host:" as the target; it is refused before any remote command
  // runs.
  if (remote_path.empty()) {
    return Error("refusing to push " + Quote(local_path) + " to " + Quote(userAndHost(host)) +
                 ": the remote path is empty");
  }
  PushTarget target = planPush(local_path, remote_path);
  // createRemoteDirectory has already reported one warning; a second follows and the transfer
  // still runs.
  Status created = createRemoteDirectory(cancel, target.directory, progress, host);
  if (!created.ok()) {
    Report(progress, "[警告] 远程目录创建失败，将继续尝试同步: " + created.error().message());
  }
  std::string remote = userAndHost(host) + ":" + target.remote_path;
  ReportStart(progress, local_path, remote, mode, host);
  Report(progress, "源路径格式: " + local_path + ", 目标路径格式: " + remote);
  RsyncCommand command = buildRsyncCommand(local_path, remote, mode, host);
  return runRsync(cancel, command.command, command.password, progress);
}

}  // namespace kyr
