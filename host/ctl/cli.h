// The command line of one command: its options and arguments, its help text, and the options
// shared by every command that runs the plugin.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/ctl/console.h"
#include "host/ctl/session.h"
#include "utils/flags.h"

namespace kyr::ctl {

inline constexpr const char* kProgram = "kyr-rsyncctl";

class CommandLine {
 public:
  // synopsis: the arguments after the command name ("[options] SRC DST"); description: what
  // the command does, one paragraph or more.
  CommandLine(std::string command, std::string synopsis, std::string description);

  void Flag(const std::string& name, bool* target, const std::string& help);
  void Option(const std::string& name, const std::string& value, std::string* target,
              const std::string& help);

  // Parses the arguments after the command name; options may stand before, between and after
  // the other arguments, and "--" ends them. Returns the exit status when the command ends
  // here: 0 after printing the help text for --help, kExitUsage after a usage error.
  std::optional<int> ParseOrExit(const std::vector<std::string>& args, Console& console);
  // The arguments that are not options.
  const std::vector<std::string>& args() const { return args_; }

  // Prints "kyr-rsyncctl COMMAND: message" and a hint to --help; returns kExitUsage.
  int UsageError(Console& console, const std::string& message) const;
  std::string Help() const;

 private:
  struct Entry {
    std::string spelling;  // "--mode copy|sync"
    std::string help;
  };

  const std::string command_;
  const std::string synopsis_;
  const std::string description_;
  FlagSet flags_;
  std::vector<Entry> entries_;
  std::vector<std::string> args_;
};

// The options of every command that runs the plugin.
struct PluginFlags {
  std::string work_dir;
  std::string api;
  std::string api_cert;
  std::string api_key;
  std::string work_host_id;
  std::string plugin;
  bool no_mtls = false;
  bool multiplex = false;
  bool verbose = false;
};

// --work-dir alone (for commands that read the work directory without the plugin).
void AddWorkDirFlag(CommandLine& cl, std::string* work_dir);
void AddPluginFlags(CommandLine& cl, PluginFlags* flags);

// The work directory given, or the default one, as an absolute path.
Result<std::string> ResolveWorkDir(const std::string& given);
// Prints "kyr-rsyncctl: message" below the status line and returns code.
int Fail(Console& console, int code, const std::string& message);
// Prints why a call to the plugin failed, after `what` when given, and returns the exit status
// that CallFailure gives for it.
int FailCall(Console& console, const Error& error, const std::string& what = "");
// Starts the plugin for a command whose command line has been parsed: checks the shared
// options (a usage error of cl when they are wrong) and opens the session, with `hosts` for the
// stand-in host API. On failure, or when Ctrl-C came meanwhile, prints why and returns null
// with the exit status in *code.
std::unique_ptr<Session> StartPlugin(const CommandLine& cl, const PluginFlags& flags,
                                     Console& console, int* code,
                                     const std::map<uint64_t, HostEndpoint>& hosts = {});

// A host id given on the command line: a positive decimal number.
Result<uint64_t> ParseHostId(const std::string& option, const std::string& text);

}  // namespace kyr::ctl
