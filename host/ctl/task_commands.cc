// list, show, delete and logs: the commands on the tasks kept in the work directory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/ctl/cli.h"
#include "host/ctl/commands.h"
#include "host/ctl/progress.h"
#include "host/ctl/session.h"
#include "host/ctl/terminal_text.h"
#include "host/ctl/workdir.h"
#include "rsync/task/task.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr::ctl {
namespace {

using std::chrono::milliseconds;

// Tasks asked for per ListTask call. ListAll keeps asking until it has them all.
constexpr int64_t kListPageSize = 100;
// How often logs --follow checks the log and the task's state.
constexpr milliseconds kLogPollInterval{250};

constexpr const char* kListDescription =
    R"(Lists the tasks of the work directory in the order they were created: a table, or with
--json the object {"total": N, "tasks": [...]} with the task views' keys.)";
constexpr const char* kShowDescription =
    R"(Shows one task: its status, step, progress, paths, times, error, last log line, and where
its task log and record are. With --json: the task view as one JSON object.)";
constexpr const char* kDeleteDescription =
    R"(Deletes a task that has ended (success, failed or cancelled): its record and its cache.
Its task log stays.)";
constexpr const char* kLogsDescription =
    R"(Prints the task log of a task. Reads the work directory directly and starts no plugin, so
it also works while another kyr-rsyncctl runs the task there. With --follow it keeps printing
what is added until the task has ended or no kyr-rsyncctl serves the work directory any more.)";

// "2025-03-01 14:05:09" from a view's time text; "-" for an unset time.
std::string ViewTime(std::string_view text) {
  // An empty text, or one that begins with the earliest date checked here, counts as unset.
  if (text.empty() || text.starts_with("0001-01-01")) return "-";
  // Keeps the date and the time down to the seconds, and drops any fraction and zone. The T
  // between date and time becomes a blank.
  std::string out(text.substr(0, 19));
  std::replace(out.begin(), out.end(), 'T', ' ');
  return out;
}

std::string Padded(const std::string& text, size_t width) {
  // The width is measured in terminal columns, not bytes, so wide characters line up. A text
  // already wider than width gets no padding: min keeps the subtraction from wrapping below zero.
  // For example, "ab" with a width of 5 gets three blanks.
  return text + std::string(width - std::min(width, DisplayWidth(text)), ' ');
}

void PrintTable(Console& console, const std::vector<std::vector<std::string>>& rows) {
  // rows always holds at least the header row, and every row has as many cells as the header.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], DisplayWidth(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    // Every column but the last is padded to its widest cell, the header included. The last one is
    // not, so lines carry no trailing blanks.
    for (size_t i = 0; i + 1 < row.size(); ++i) line += Padded(row[i], widths[i]) + "  ";
    console.Out(line + row.back());
  }
}

void PrintTaskTable(Console& console, const std::vector<RsyncTaskInfo>& tasks) {
  std::vector<std::vector<std::string>> rows = {
      {"ID", "STATUS", "PROGRESS", "STEP", "STARTED", "SOURCE -> DESTINATION"}};
  for (const RsyncTaskInfo& t : tasks) {
    // Task fields pass through PrintableText, so control characters in a path or status cannot
    // disturb the table.
    rows.push_back({PrintableText(t.ID), PrintableText(t.Status), std::to_string(t.Progress) + "%",
                    PrintableText(t.Step), ViewTime(t.StartTime),
                    PrintableText(t.Src) + " -> " + PrintableText(t.Dst)});
  }
  PrintTable(console, rows);
}

// A view record as indented JSON with its keys.
template <typename Record>
void PrintJson(Console& console, const Record& record) {
  JsonWriter w(true);
  WriteJson(w, record);
  console.Out(w.text());
}

// Every task, page by page.
Result<RsyncListTaskResponse> ListAll(Rsync& rsync) {
  RsyncListTaskResponse all;
  // Pages are numbered from 1. Total comes from the last page read.
  for (int64_t page = 1;; ++page) {
    Result<RsyncListTaskResponse> part = rsync.ListTask({page, kListPageSize});
    if (!part.ok()) return part.error();
    all.Total = part->Total;
    all.Tasks.insert(all.Tasks.end(), part->Tasks.begin(), part->Tasks.end());
    // Stops when everything counted by Total has arrived, for example pages of 100, 100 and 50 for
    // a Total of 250. It also stops on an empty page, which ends the loop even when Total is never
    // reached.
    if (part->Tasks.empty() || static_cast<int64_t>(all.Tasks.size()) >= all.Total) return all;
  }
}

void PrintTask(Console& console, const RsyncTaskInfo& t, const std::string& work_dir) {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", t.ID},
      {"status", t.Status},
      {"step", t.Step},
      {"progress", std::to_string(t.Progress) + "%"},
      {"source", t.Src},
      {"destination", t.Dst},
      {"mode", t.Mode},
      {"started", ViewTime(t.StartTime)},
      {"ended", ViewTime(t.EndTime)},
      {"error", t.Error},
      {"last log", LogLineText(t.LastLog)},
      {"cache dir", t.CacheDir},
      {"task log", TaskLogPath(work_dir, t.ID)},
      {"task file", TaskFilePath(work_dir, t.ID)},
  };
  for (const auto& [name, value] : fields) {
    // 13 columns fit the longest label, "destination:", plus a blank.
    std::string label = Padded(name + ":", 13);
    std::vector<std::string_view> lines = NonBlankLines(value);
    // A field with no text still prints its label.
    if (lines.empty()) console.Out(label);
    // A value with several lines prints its first line after the label and each further line under
    // it, indented by 13 blanks. Blank lines are dropped.
    for (std::string_view line : lines) {
      console.Out(label + PrintableText(line));
      label = std::string(13, ' ');
    }
  }
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Whether the task's record says it has ended, or the record is gone.
bool TaskEnded(const std::string& task_file) {
  Result<std::string> text = ReadFile(task_file);
  // A record that cannot be read counts as ended only when it no longer exists. Any other read
  // error keeps the follow loop going.
  if (!text.ok()) return !Exists(task_file);
  Result<TaskInfo> task = DecodeTaskFile(*text);
  // A record that cannot be decoded counts as still running.
  return task.ok() &&
         (task->Status == task_status::kSuccess || task->Status == task_status::kFailed ||
          task->Status == task_status::kCancelled);
}

// Prints a task log line by line as it grows. On a terminal the lines are made printable.
class LogReader {
 public:
  LogReader(std::string path, Console& console) : path_(std::move(path)), console_(console) {}

  // Opens the log when it exists; true once it is open.
  bool Open() {
    // Opening is retried on every call until it succeeds, so a log that does not exist yet is
    // picked up once it appears.
    if (!fd_.valid()) fd_.Reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    return fd_.valid();
  }

  // Prints every complete line added since the last call.
  void Drain() {
    if (!Open()) return;
    char chunk[65536];
    ssize_t n;
    // Reads until end of file or until an error other than an interrupted read. The descriptor
    // keeps its offset, so the next call goes on where this one stopped.
    while ((n = ::read(fd_.get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending_.append(chunk, static_cast<size_t>(n));
    }
    // A line without its line feed stays in pending_ until a later Drain brings the rest of it.
    for (size_t eol; (eol = pending_.find('\n')) != std::string::npos; pending_.erase(0, eol + 1)) {
      Print(std::string_view(pending_).substr(0, eol));
    }
  }

  // Prints a last line that has no line feed yet.
  void Finish() {
    if (!pending_.empty()) Print(pending_);
    pending_.clear();
  }

 private:
  void Print(std::string_view line) {
    // Text is cleaned only for a terminal. Piped or redirected output gets the log's bytes
    // unchanged.
    console_.Out(console_.terminal() ? PrintableText(line) : std::string(line));
  }

  const std::string path_;
  Console& console_;
  UniqueFd fd_;
  std::string pending_;
};

// Parses the command line of a command that takes one task id and runs the plugin.
std::optional<int> ParseTaskCommand(CommandLine& cl, const std::vector<std::string>& args,
                                    Console& console) {
  // An empty optional from this function means parsing went on and exactly one argument is
  // present, so callers may read cl.args()[0].
  if (std::optional<int> done = cl.ParseOrExit(args, console)) return done;
  if (cl.args().size() != 1) return cl.UsageError(console, "want the ID of one task");
  return std::nullopt;
}

}  // namespace

int RunList(const std::vector<std::string>& args, Console& console) {
  CommandLine cl("list", "[options]", kListDescription);
  PluginFlags plugin_flags;
  bool json = false;
  cl.Flag("json", &json, "print JSON");
  AddPluginFlags(cl, &plugin_flags);
  if (std::optional<int> done = cl.ParseOrExit(args, console)) return *done;
  if (!cl.args().empty()) return cl.UsageError(console, "takes no arguments");

  int code = kExitOk;
  // When the plugin cannot be started, StartPlugin leaves the exit code to use in code.
  std::unique_ptr<Session> session = StartPlugin(cl, plugin_flags, console, &code);
  if (!session) return code;
  Result<RsyncListTaskResponse> all = ListAll(session->rsync());
  if (!all.ok()) return FailCall(console, all.error());
  if (json) {
    // The JSON holds Total as well as the tasks.
    PrintJson(console, *all);
  } else if (all->Tasks.empty()) {
    console.Out("no tasks in " + session->work_dir());
  } else {
    PrintTaskTable(console, all->Tasks);
  }
  return kExitOk;
}

int RunShow(const std::vector<std::string>& args, Console& console) {
  CommandLine cl("show", "[options] ID", kShowDescription);
  PluginFlags plugin_flags;
  bool json = false;
  cl.Flag("json", &json, "print JSON");
  AddPluginFlags(cl, &plugin_flags);
  if (std::optional<int> done = ParseTaskCommand(cl, args, console)) return *done;

  int code = kExitOk;
  std::unique_ptr<Session> session = StartPlugin(cl, plugin_flags, console, &code);
  if (!session) return code;
  Result<RsyncTaskInfo> view = session->rsync().QueryTask({cl.args()[0]});
  if (!view.ok()) return FailCall(console, view.error(), "cannot show task " + cl.args()[0]);
  if (json) {
    PrintJson(console, *view);
  } else {
    PrintTask(console, *view, session->work_dir());
  }
  return kExitOk;
}

int RunDelete(const std::vector<std::string>& args, Console& console) {
  CommandLine cl("delete", "[options] ID", kDeleteDescription);
  PluginFlags plugin_flags;
  AddPluginFlags(cl, &plugin_flags);
  if (std::optional<int> done = ParseTaskCommand(cl, args, console)) return *done;

  int code = kExitOk;
  std::unique_ptr<Session> session = StartPlugin(cl, plugin_flags, console, &code);
  if (!session) return code;
  const std::string& id = cl.args()[0];
  if (Status deleted = session->rsync().DeleteTask({id}); !deleted.ok()) {
    return FailCall(console, deleted.error());
  }
  console.Out("task " + id + " deleted");
  return kExitOk;
}

int RunLogs(const std::vector<std::string>& args, Console& console) {
  CommandLine cl("logs", "[options] ID", kLogsDescription);
  std::string work_dir_flag;
  bool follow = false;
  cl.Flag("follow", &follow, "keep printing what is added while the task runs");
  AddWorkDirFlag(cl, &work_dir_flag);
  if (std::optional<int> done = ParseTaskCommand(cl, args, console)) return *done;
  const std::string& id = cl.args()[0];
  // The id is checked before it is joined into file paths, so it cannot reach outside the task
  // directories.
  if (!IsPlainTaskId(id)) return cl.UsageError(console, "invalid task id " + Quote(id));
  Result<std::string> work_dir = ResolveWorkDir(work_dir_flag);
  if (!work_dir.ok()) return cl.UsageError(console, work_dir.error().message());

  const std::string task_file = TaskFilePath(*work_dir, id);
  LogReader log(TaskLogPath(*work_dir, id), console);
  // A task counts as missing only when neither its record nor its log exists. A task with only a
  // log left can still be read.
  if (!Exists(task_file) && !log.Open()) {
    return Fail(console, kExitFailed, "no task " + id + " in " + *work_dir);
  }
  log.Drain();
  while (follow) {
    // The state is checked before the last Drain. Lines written before the task ended, or before
    // the last holder of the lock went away, are therefore still printed before the loop ends.
    const bool ended = TaskEnded(task_file) || WorkDirLock::Holder(*work_dir) == 0;
    log.Drain();
    if (ended) break;
    Interrupts::Install().WaitBeyond(0, kLogPollInterval);  // Ctrl-C leaves at once.
  }
  // Without --follow there is one Drain and then this flush of a last line that has no line feed.
  log.Finish();
  return kExitOk;
}

}  // namespace kyr::ctl
