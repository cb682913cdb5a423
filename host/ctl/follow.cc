#include "host/ctl/follow.h"

#include <fmt/format.h>

#include "host/ctl/cli.h"
#include "host/ctl/progress.h"
#include "host/ctl/session.h"
#include "host/ctl/terminal_text.h"
#include "host/ctl/workdir.h"
#include "rsync/task/task.h"
#include "utils/time.h"

namespace kyr::ctl {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{200};
// After a cancel request the run writes its own final update once its transfer has stopped;
// polls to wait for that before taking the request's "cancelled" as the end.
constexpr int kWindDownPolls = 50;
constexpr std::string_view kCancelRequested = "cancellation requested";

bool Ended(const RsyncTaskInfo& view) {
  return view.Status == task_status::kSuccess || view.Status == task_status::kFailed ||
         view.Status == task_status::kCancelled;
}

// Draws each change of a task on the console.
class Display {
 public:
  explicit Display(Console& console) : console_(console) {}

  void Show(const RsyncTaskInfo& view) {
    const std::string& rate = rates_.Update(view);
    if (console_.terminal()) {
      console_.Status(StatusLine(view, rate, console_.width()));
      return;
    }
    std::string line = PlainLine(view, rate);
    if (line == last_line_) return;
    console_.Out(line);
    last_line_ = std::move(line);
  }

 private:
  Console& console_;
  RateTracker rates_;
  std::string last_line_;
};

// Asks the plugin to cancel the task. A refusal (the task ended meanwhile) is shown and
// following goes on; a lost plugin fails.
Status RequestCancel(Rsync& rsync, const std::string& id, Console& console) {
  console.Out("cancelling task " + id + " (press Ctrl-C again to leave at once)");
  Status cancelled = rsync.CancelTask({id});
  if (cancelled.ok()) return Status();
  auto [code, text] = CallFailure(cancelled.error());
  if (code != kExitFailed) return cancelled;
  console.Err(std::string(kProgram) + ": " + text);
  return Status();
}

// Each line of a text that may span several (rsync's error output), the first after `label`.
void PrintLines(Console& console, std::string_view label, std::string_view text) {
  const std::string indent(label.size(), ' ');
  std::string_view prefix = label;
  for (std::string_view line : NonBlankLines(text)) {
    console.Out(std::string(prefix) + PrintableText(line));
    prefix = indent;
  }
}

}  // namespace

Result<FollowResult> FollowTask(Rsync& rsync, const std::string& id, Console& console) {
  Interrupts& interrupts = Interrupts::Install();
  const auto start = std::chrono::steady_clock::now();
  Display display(console);
  FollowResult result;
  int wind_down_polls = 0;
  while (true) {
    if (!result.cancel_requested && interrupts.count() > 0) {
      result.cancel_requested = true;
      if (Status s = RequestCancel(rsync, id, console); !s.ok()) return s.error();
    }
    Result<RsyncTaskInfo> view = rsync.QueryTask({id});
    if (!view.ok()) return view.error();
    display.Show(*view);
    const bool winding_down = result.cancel_requested && view->Error == kCancelRequested &&
                              ++wind_down_polls < kWindDownPolls;
    if (Ended(*view) && !winding_down) {
      result.last = *view;
      result.elapsed = std::chrono::steady_clock::now() - start;
      return result;
    }
    interrupts.WaitBeyond(result.cancel_requested ? 1 : 0, kPollInterval);
  }
}

int ReportOutcome(const FollowResult& result, const std::string& work_dir, Console& console) {
  console.KeepStatus();
  const RsyncTaskInfo& t = result.last;
  const auto tenths = std::chrono::round<milliseconds>(result.elapsed) / 100 * 100;
  console.Out(
      fmt::format("task {} {} after {}", t.ID, PrintableText(t.Status), FormatDuration(tenths)));
  if (t.Status != task_status::kSuccess) {
    PrintLines(console, "error:     ", t.Error);
    if (std::string log = LogLineText(t.LastLog); !log.empty()) console.Out("last log:  " + log);
  }
  console.Out("task log:  " + TaskLogPath(work_dir, t.ID));
  console.Out("task file: " + TaskFilePath(work_dir, t.ID));
  if (t.Status == task_status::kSuccess) return kExitOk;
  return result.cancel_requested ? kExitInterrupted : kExitFailed;
}

}  // namespace kyr::ctl
