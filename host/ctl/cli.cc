/*
 * Builds each command's command line on top of FlagSet and records every option's spelling and
 * help for the help text. ParseOrExit reruns the flag parser after each positional argument, so
 * options and arguments may be interleaved. The shared plugin options are registered by
 * AddPluginFlags and checked and turned into SessionOptions by MakeSessionOptions. StartPlugin
 * then opens the session and installs interrupt handling. Every failure is printed through the
 * Console and returned as an exit status.
 */
#include "host/ctl/cli.h"

#include <fmt/format.h>

#include <charconv>

#include "host/ctl/workdir.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr::ctl {
namespace {

constexpr size_t kHelpWidth = 100;  // Columns of the help text's option list.

// The option parser's message in this program's terms (options are written with two dashes).
std::string OptionError(const std::string& message) {
  // The parser names options with one dash. Each known prefix is swapped for this program's
  // wording, e.g. "flag provided but not defined: -bogus" becomes "unknown option --bogus".
  // Messages with any other prefix pass through unchanged.
  static constexpr std::pair<std::string_view, std::string_view> kTerms[] = {
      {"flag provided but not defined: -", "unknown option --"},
      {"flag needs an argument: -", "a value is missing after --"},
  };
  for (const auto& [go, ours] : kTerms) {
    if (message.starts_with(go)) return std::string(ours) + message.substr(go.size());
  }
  return message;
}

}  // namespace

CommandLine::CommandLine(std::string command, std::string synopsis, std::string description)
    : command_(std::move(command)),
      synopsis_(std::move(synopsis)),
      description_(std::move(description)),
      flags_(std::string(kProgram) + " " + command_) {}

void CommandLine::Flag(const std::string& name, bool* target, const std::string& help) {
  flags_.Bool(name, target, help);
  // Entries keep registration order, which is the order of the help listing.
  entries_.push_back({"--" + name, help});
}

void CommandLine::Option(const std::string& name, const std::string& value, std::string* target,
                         const std::string& help) {
  flags_.String(name, target, help);
  entries_.push_back({"--" + name + " " + value, help});
}

std::optional<int> CommandLine::ParseOrExit(const std::vector<std::string>& args,
                                            Console& console) {
  // FlagSet stops at the first non-option. The loop moves that word into args_ and parses the
  // remainder again.
  std::vector<std::string> remaining = args;
  // Cleared so that a second call does not add to the first call's arguments.
  args_.clear();
  while (true) {
    switch (flags_.Parse(remaining)) {
      case FlagSet::Outcome::kHelp:
        console.Out(Help());
        return kExitOk;
      case FlagSet::Outcome::kError:
        return UsageError(console, OptionError(flags_.error()));
      case FlagSet::Outcome::kOk:
        break;
    }
    const std::vector<std::string>& rest = flags_.rest();
    // Example with {"a","--mode","sync","b","--json","--","--c","-d"}: the first pass consumes 0
    // words and "a" is taken. The second consumes "--mode sync" and "b" is taken. The third
    // consumes "--json --", so "--c" and "-d" are kept verbatim.
    const size_t consumed = remaining.size() - rest.size();
    if (rest.empty()) return std::nullopt;
    // The check of consumed guards the index. Once "--" was consumed, the words after it stay
    // arguments even when they look like options.
    if (consumed > 0 && remaining[consumed - 1] == "--") {  // Everything after "--".
      args_.insert(args_.end(), rest.begin(), rest.end());
      return std::nullopt;
    }
    args_.push_back(rest.front());
    remaining.assign(rest.begin() + 1, rest.end());
  }
}

int CommandLine::UsageError(Console& console, const std::string& message) const {
  console.Err(fmt::format("{} {}: {}\nUsage: {} {} {}\nRun \"{} {} --help\" for more.", kProgram,
                          command_, message, kProgram, command_, synopsis_, kProgram, command_));
  return kExitUsage;
}

std::string CommandLine::Help() const {
  std::string out =
      fmt::format("Usage: {} {} {}\n\n{}\n", kProgram, command_, synopsis_, description_);
  if (entries_.empty()) return out;
  // The help column starts at the longest spelling plus 4. With "--work-dir DIR" (14 characters)
  // it starts at column 18.
  size_t width = 0;
  for (const Entry& e : entries_) width = std::max(width, e.spelling.size());
  out += "\nOptions:\n";
  const std::string indent(width + 4, ' ');
  for (const Entry& e : entries_) {
    out += fmt::format("  {:<{}}  ", e.spelling, width);
    size_t column = indent.size();
    for (std::string_view word : Fields(e.help)) {
      // A word is moved to a new line only when it is not the first on its line. A word longer
      // than the space left therefore overflows instead of wrapping forever.
      if (column > indent.size() && column + 1 + word.size() > kHelpWidth) {
        out += "\n" + indent;
        column = indent.size();
      } else if (column > indent.size()) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
    out += '\n';
  }
  return out;
}

void AddWorkDirFlag(CommandLine& cl, std::string* work_dir) {
  cl.Option("work-dir", "DIR", work_dir,
            "the plugin's work directory: tasks, task logs, caches (default "
            "$XDG_STATE_HOME/kyr-rsync or ~/.local/state/kyr-rsync)");
}

void AddPluginFlags(CommandLine& cl, PluginFlags* flags) {
  AddWorkDirFlag(cl, &flags->work_dir);
  cl.Option("api", "URL", &flags->api,
            "the host application's HTTP API (default: a stand-in started on 127.0.0.1)");
  cl.Option("api-cert", "FILE", &flags->api_cert,
            "client certificate (PEM) for the host API over HTTPS, with --api-key");
  cl.Option("api-key", "FILE", &flags->api_key, "private key (PEM) of --api-cert");
  cl.Option("work-host-id", "N", &flags->work_host_id,
            "the host API's id of this machine, with --api (default 1)");
  cl.Option("plugin", "PATH", &flags->plugin,
            "the plugin program (default: kyr-rsync beside this program)");
  cl.Flag("no-mtls", &flags->no_mtls, "connect to the plugin without mutual TLS");
  cl.Flag("multiplex", &flags->multiplex, "multiplex the connection to the plugin");
  cl.Flag("verbose", &flags->verbose, "show the plugin's own log lines on standard error");
}

Result<std::string> ResolveWorkDir(const std::string& given) {
  // An empty value selects the default, which is made absolute as well.
  if (given.empty()) {
    Result<std::string> dir = DefaultWorkDir();
    if (!dir.ok()) return dir.error();
    return AbsolutePath(*dir);
  }
  return AbsolutePath(given);
}

namespace {

Result<std::string> ReadPemFile(const std::string& option, const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Error("cannot read --" + option + " file: " + text.error().message());
  return text;
}

// The session options from the shared command-line options, with the API's certificate and
// key read. Errors are usage errors.
Result<SessionOptions> MakeSessionOptions(const PluginFlags& flags) {
  SessionOptions o;
  Result<std::string> work_dir = ResolveWorkDir(flags.work_dir);
  if (!work_dir.ok()) return work_dir.error();
  o.work_dir = *work_dir;
  o.plugin = flags.plugin.empty() ? DefaultPluginPath() : flags.plugin;
  o.api = flags.api;
  // --api-key alone passes this check but fails the next one, because a key without a certificate
  // is also a mismatch.
  if (flags.api.empty() && (!flags.api_cert.empty() || !flags.work_host_id.empty())) {
    return Error("--api-cert and --work-host-id need --api");
  }
  if (flags.api_cert.empty() != flags.api_key.empty()) {
    return Error("--api-cert and --api-key go together");
  }
  // Both files are read before either is stored. A failure names the option whose file could not
  // be read.
  if (!flags.api_cert.empty()) {
    Result<std::string> cert = ReadPemFile("api-cert", flags.api_cert);
    if (!cert.ok()) return cert.error();
    Result<std::string> key = ReadPemFile("api-key", flags.api_key);
    if (!key.ok()) return key.error();
    o.api_cert_pem = *cert;
    o.api_key_pem = *key;
  }
  if (!flags.work_host_id.empty()) {
    Result<uint64_t> id = ParseHostId("work-host-id", flags.work_host_id);
    if (!id.ok()) return id.error();
    o.work_host_id = *id;
  }
  o.mtls = !flags.no_mtls;
  o.multiplex = flags.multiplex;
  o.verbose = flags.verbose;
  return o;
}

}  // namespace

int Fail(Console& console, int code, const std::string& message) {
  // The status line is ended first, so it stays on screen and the message appears below it.
  console.KeepStatus();
  console.Err(std::string(kProgram) + ": " + message);
  return code;
}

int FailCall(Console& console, const Error& error, const std::string& what) {
  auto [code, text] = CallFailure(error);
  return Fail(console, code, what.empty() ? text : what + ": " + text);
}

std::unique_ptr<Session> StartPlugin(const CommandLine& cl, const PluginFlags& flags,
                                     Console& console, int* code,
                                     const std::map<uint64_t, HostEndpoint>& hosts) {
  Result<SessionOptions> options = MakeSessionOptions(flags);
  if (!options.ok()) {
    *code = cl.UsageError(console, options.error().message());
    return nullptr;
  }
  SessionOptions with_hosts = std::move(options).value();
  with_hosts.hosts = hosts;
  // Stays kExitFailed unless Session::Open sets another status.
  ExitCode failure = kExitFailed;
  Result<std::unique_ptr<Session>> session = Session::Open(with_hosts, console, &failure);
  if (!session.ok()) {
    *code = Fail(console, failure, session.error().message());
    return nullptr;
  }
  // Install sets handlers up only once per process. A count above zero means a stop signal was
  // already counted; the opened session is then destroyed on return.
  if (Interrupts::Install().count() > 0) {
    *code = Fail(console, kExitInterrupted, "interrupted");
    return nullptr;
  }
  return std::move(session).value();
}

Result<uint64_t> ParseHostId(const std::string& option, const std::string& text) {
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Rejects 0, signs, spaces, an empty string and trailing text such as "12x". Leading zeros pass,
  // so "007" gives 7.
  if (ec != std::errc() || end != text.data() + text.size() || id == 0) {
    return Error("--" + option + " wants a positive number, not " + Quote(text));
  }
  return id;
}

}  // namespace kyr::ctl
