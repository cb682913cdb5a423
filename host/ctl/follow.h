// Following a task while it runs: the live progress display, Ctrl-C, and the summary at the end.
#pragma once

#include <chrono>
#include <string>

#include "host/ctl/console.h"
#include "model/service.h"
#include "shared/interface.h"
#include "utils/error.h"

namespace kyr::ctl {

struct FollowResult {
  RsyncTaskInfo last;             // The task's view once it has ended.
  bool cancel_requested = false;  // Ctrl-C asked for the task to be cancelled.
  std::chrono::steady_clock::duration elapsed{};
};

// Follows task `id` until it has ended: on a terminal a status line with a progress bar (the
// percent over both steps, the step, the rate and the last log line) is redrawn in place;
// otherwise one plain line is printed for every change. The first Ctrl-C (also one that arrived
// before following began) cancels the task, and following goes on until its record says
// cancelled and the run has wound down (or, should it have ended otherwise meanwhile, says
// how). Fails with the call's error when the plugin can no longer be asked.
Result<FollowResult> FollowTask(Rsync& rsync, const std::string& id, Console& console);

// Prints the summary (status, duration, error, where the task log and the task record are) and
// returns the exit status: 0 for success, kExitInterrupted when Ctrl-C cancelled the task,
// kExitFailed otherwise.
int ReportOutcome(const FollowResult& result, const std::string& work_dir, Console& console);

}  // namespace kyr::ctl
