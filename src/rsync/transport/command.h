// Construction of the rsync and ssh command lines of every transfer.
//
// A transfer is one shell command line (run with `bash -c`): the fixed base options, whose
// progress option depends on the installed rsync, the remote shell (ssh with port, key and
// login user), an optional sshpass prefix for password logins, the option of the transfer mode
// and the two quoted path arguments. The password never enters a command text: sshpass reads
// it from the child's SSHPASS variable.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rsync/task/task.h"
#include "utils/error.h"

namespace kyr {

// The transfer mode of a task. Only "copy" (exactly) changes the command: it adds
// "--ignore-times", so every file is transferred even when size and time match.
using RsyncMode = std::string;
inline constexpr std::string_view kModeCopy = "copy";

// "-azv", the progress option, "--delete", "--stats". The progress option is
// "--info=progress2" for rsync 3.1.0 or newer and "--progress" otherwise (also when rsync
// cannot be run). The first call probes the installed rsync once; concurrent first callers
// wait for that probe; later calls return the same list.
const std::vector<std::string>& getRsyncBaseArgs();

// The progress option for the first line of `rsync --version` output.
std::string progressOptionForVersion(std::string_view version_output);
// Runs `program --version` directly (no shell, no time limit) and picks the progress option;
// "--progress" when the program cannot be run or fails.
std::string probeProgressOption(const std::string& program);

// The remote shell of a transfer: the ssh command text for rsync's "-e" (never holding the
// password) and the sshpass prefix ("sshpass -e" or empty). Both are empty when the host has
// no authentication mode.
struct SSHCommand {
  std::string ssh;
  std::string sshpass_prefix;
};
SSHCommand pickSSHCommand(const TaskHost& host);

// AuthMode "privateKey" (any letter case) with a key path: ssh gets "-i <key path>".
bool usesKeyFile(const TaskHost& host);
// AuthMode "password" (any letter case) with a password: the command runs under sshpass.
bool usesSshpass(const TaskHost& host);

// A complete command line and the password the child needs in SSHPASS (empty without sshpass).
struct RsyncCommand {
  std::string command;
  std::string password;
};
// src and dst are local paths or remote arguments ("user@host:path"), passed on unchanged.
RsyncCommand buildRsyncCommand(const std::string& src, const std::string& dst,
                               const RsyncMode& mode, const TaskHost& host);
// The command between two local paths, or over the caller's complete remote-shell command
// (given to rsync with "-e"); never with sshpass.
std::string buildLocalRsyncCommand(const std::string& src, const std::string& dst,
                                   const RsyncMode& mode, const std::string& remote_shell);

// Refuses host and user values that ssh or rsync could read as an option or split into
// several words: a leading "-", white space or control characters. Checked before a remote
// command is built.
Status checkRemoteLogin(const TaskHost& host);

}  // namespace kyr
