// kyr-rsyncctl: copies directory trees between hosts through the kyr-rsync plugin, which it
// starts, drives and stops for each command as the host application would, and manages the
// tasks kept in the plugin's work directory.
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "host/ctl/cli.h"
#include "host/ctl/commands.h"
#include "host/ctl/console.h"

namespace {

using kyr::ctl::Console;

// Printed by help; its exit statuses must stay in step with the ExitCode values in session.h (0,
// 1, 2, 3, 4, 130).
constexpr const char* kOverview = R"(Usage: kyr-rsyncctl COMMAND [options] [arguments]

Copies directory trees between hosts through the kyr-rsync plugin, which it starts, drives and
stops for each command, and manages the tasks kept in the plugin's work directory. One
kyr-rsyncctl at a time may run the plugin on a work directory.

Commands:
  copy SRC DST   copy a tree from one host to another and follow it (user@host[:port]:path)
  list           list the tasks
  show ID        show one task
  retry ID       run a failed or cancelled task again and follow it
  delete ID      delete a task that has ended, with its cache
  logs ID        print a task's log (--follow to keep printing)

Run "kyr-rsyncctl COMMAND --help" for the options of a command.

Exit statuses:
  0    success
  1    the task failed or was cancelled, or the plugin refused the request (no such task, ...)
  2    usage error or bad input
  3    the work directory is in use by another kyr-rsyncctl
  4    the plugin or the stand-in host API failed to start, or the plugin was lost
  130  interrupted with Ctrl-C)";

// Runs one command by name and returns its exit status, which main returns as the process status.
int Dispatch(const std::string& command, const std::vector<std::string>& args,
             const kyr::ctl::EnvPasswords& passwords, Console& console) {
  using namespace kyr::ctl;
  if (command == "copy") return RunCopy(args, passwords, console);
  if (command == "retry") return RunRetry(args, console);
  if (command == "list") return RunList(args, console);
  if (command == "show") return RunShow(args, console);
  if (command == "delete") return RunDelete(args, console);
  if (command == "logs") return RunLogs(args, console);
  if (command == "help" || command == "--help" || command == "-h") {
    // "help COMMAND" becomes Dispatch(COMMAND, {"--help"}), so "help copy" prints copy's own
    // options. "help" alone or "help help" prints the overview, and "help nonsense" ends in the
    // unknown-command message with kExitUsage.
    if (!args.empty() && args[0] != "help") {
      return Dispatch(args[0], {"--help"}, passwords, console);
    }
    console.Out(kOverview);
    return kExitOk;
  }
  console.Err(std::string(kProgram) + ": unknown command " + command +
              "\nRun \"kyr-rsyncctl --help\" for the commands.");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Taken once before any command runs and passed down; only copy receives them.
  const kyr::ctl::EnvPasswords passwords = kyr::ctl::TakeEnvPasswords();
  Console console(STDOUT_FILENO, STDERR_FILENO);
  // Installed before dispatch so a Ctrl-C that arrives before a task is followed is already
  // counted, and FollowTask then cancels at once.
  kyr::ctl::Interrupts::Install();
  if (argc < 2) {
    console.Err(
        "Usage: kyr-rsyncctl COMMAND [options] [arguments]\nRun \"kyr-rsyncctl --help\" "
        "for the commands.");
    return kyr::ctl::kExitUsage;
  }
  // argv[1] is the command; the rest, empty when argc is 2, become its arguments.
  return Dispatch(argv[1], std::vector<std::string>(argv + 2, argv + argc), passwords, console);
}
