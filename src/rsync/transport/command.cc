/*
 * Builds the shell command lines for rsync transfers. buildRsyncCommand turns the host record into
 * an ssh remote shell through pickSSHCommand, appends it with "-e" to a copy of the base options
 * in OptionWords, then quotes the two paths and joins everything after "rsync". For password
 * logins the line is prefixed with "sshpass -e" and the password is returned separately. The base
 * options are computed once per process, by running the installed rsync, and shared by every
 * caller.
 */
#include "rsync/transport/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "utils/shell_quote.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr {
namespace {

constexpr std::string_view kProgress2 = "--info=progress2";
constexpr std::string_view kProgress = "--progress";

// A decimal number; one that does not fit counts as 0.
int ParseVersionNumber(re2::StringPiece digits) {
  int value = 0;
  // from_chars fails on a value beyond int, so "99999999999" yields 0 and is then treated as an
  // old version.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() ? value : 0;
}

bool IsUnsafeLoginWord(std::string_view word) {
  // A leading "-" would be read as an option by ssh or rsync, for example "-oProxyCommand=x".
  if (!word.empty() && word.front() == '-') return true;
  for (unsigned char c : word) {
    // Bytes 0 through 32 cover tab, line feed and blank; bytes of 0x80 and above pass, so UTF-8
    // names are accepted.
    if (c <= ' ' || c == 0x7f) return true;  // Control characters and blank.
  }
  return false;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Both sides go through unsigned char because std::tolower needs values representable
           // as unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The base options, the mode option and, when given, "-e" with the quoted remote shell.
std::vector<std::string> OptionWords(const RsyncMode& mode, const std::string& remote_shell) {
  // Copies the shared list, so adding the mode and shell options never alters what
  // getRsyncBaseArgs returns.
  std::vector<std::string> words = getRsyncBaseArgs();
  if (mode == kModeCopy) words.emplace_back("--ignore-times");
  if (!remote_shell.empty()) {
    words.emplace_back("-e");
    // The ssh text already holds single-quoted words; quoting it whole nests those quotes, so "-l
    // 'U'" becomes "-l '\''U'\''" inside one outer word.
    words.push_back(shellQuote(remote_shell));
  }
  return words;
}

std::string RsyncCommandText(std::vector<std::string> words, const std::string& src,
                             const std::string& dst) {
  words.push_back(shellQuote(src));
  words.push_back(shellQuote(dst));
  return "rsync " + JoinWords(words);
}

}  // namespace

std::string progressOptionForVersion(std::string_view version_output) {
  static const re2::RE2 pattern(R"(version\s+(\d+)\.(\d+)\.(\d+))");
  // Without a line feed find gives npos and substr keeps the whole text; a version on a later line
  // is ignored.
  std::string_view first_line = version_output.substr(0, version_output.find('\n'));
  re2::StringPiece major, minor;
  if (!re2::RE2::PartialMatch(re2::StringPiece(first_line.data(), first_line.size()), pattern,
                              &major, &minor)) {
    return std::string(kProgress);
  }
  int major_number = ParseVersionNumber(major);
  int minor_number = ParseVersionNumber(minor);
  // 3.0.9 gives major 3, minor 0, so "--progress"; 3.1.0 and 4.0.0 count as newer and give
  // "--info=progress2". The patch number is matched but not used.
  bool newer = major_number > 3 || (major_number == 3 && minor_number > 0);
  return std::string(newer ? kProgress2 : kProgress);
}

std::string probeProgressOption(const std::string& program) {
  SubprocessOptions options;
  options.argv = {program, "--version"};
  options.stdout_to = Redirect::ToPipe();
  options.stderr_to = Redirect::Null();
  Result<Subprocess> child = Subprocess::Start(options);
  if (!child.ok()) return std::string(kProgress);
  // Output is read to the end before Wait, so a child writing more than the pipe holds cannot
  // block while this side waits.
  std::string output = ReadToEnd(child.value().stdout_pipe().get());
  Result<ExitStatus> status = child.value().Wait();
  // A non-zero exit falls back even when the output held a usable version.
  if (!status.ok() || !status->success()) return std::string(kProgress);
  return progressOptionForVersion(output);
}

const std::vector<std::string>& getRsyncBaseArgs() {
  static std::once_flag once;
  // The list is created once and never deleted, so every returned reference stays valid for the
  // rest of the process.
  static std::vector<std::string>* args = nullptr;
  std::call_once(once, [] {
    // The probe runs inside call_once; any other first caller blocks until it has finished.
    args =
        new std::vector<std::string>{"-azv", probeProgressOption("rsync"), "--delete", "--stats"};
  });
  return *args;
}

SSHCommand pickSSHCommand(const TaskHost& host) {
  // Without an auth mode no "-e" is added, and rsync uses its default remote shell.
  if (host.AuthMode.empty()) return {};
  std::vector<std::string> words = {"ssh"};
  if (host.Port > 0) words.push_back("-p " + std::to_string(host.Port));
  // The key path and user are quoted so a blank in them stays one word within the ssh text.
  if (usesKeyFile(host)) words.push_back("-i " + shellQuote(host.KeyPath));
  if (!host.User.empty()) words.push_back("-l " + shellQuote(host.User));
  // accept-new lets ssh record a host key it has not seen before, while a changed key is still
  // refused.
  words.emplace_back("-o StrictHostKeyChecking=accept-new");
  SSHCommand result;
  result.ssh = JoinWords(words);
  if (usesSshpass(host)) result.sshpass_prefix = "sshpass -e";
  return result;
}

bool usesKeyFile(const TaskHost& host) {
  return EqualsIgnoringCase(host.AuthMode, "privateKey") && !host.KeyPath.empty();
}

bool usesSshpass(const TaskHost& host) {
  return EqualsIgnoringCase(host.AuthMode, "password") && !host.Password.empty();
}

RsyncCommand buildRsyncCommand(const std::string& src, const std::string& dst,
                               const RsyncMode& mode, const TaskHost& host) {
  SSHCommand ssh = pickSSHCommand(host);
  RsyncCommand result;
  result.command = RsyncCommandText(OptionWords(mode, ssh.ssh), src, dst);
  if (!ssh.sshpass_prefix.empty()) {
    // The prefix wraps the whole rsync process, so the ssh that rsync starts has its password
    // prompt answered by sshpass from SSHPASS.
    result.command = ssh.sshpass_prefix + " " + result.command;
    result.password = host.Password;
  }
  return result;
}

std::string buildLocalRsyncCommand(const std::string& src, const std::string& dst,
                                   const RsyncMode& mode, const std::string& remote_shell) {
  // An empty TaskHost has no auth mode, so this yields neither "-e" nor sshpass.
  if (remote_shell.empty()) return buildRsyncCommand(src, dst, mode, TaskHost{}).command;
  // The caller's shell text is used as given, only quoted as one word.
  return RsyncCommandText(OptionWords(mode, remote_shell), src, dst);
}

Status checkRemoteLogin(const TaskHost& host) {
  const char* rule = "must not begin with \"-\" or contain white space or control characters";
  // The host is checked first, so when both words are bad only the host error is returned.
  if (IsUnsafeLoginWord(host.Host)) return Error("invalid host " + Quote(host.Host) + ": " + rule);
  if (IsUnsafeLoginWord(host.User)) return Error("invalid user " + Quote(host.User) + ": " + rule);
  return Status();
}

}  // namespace kyr
