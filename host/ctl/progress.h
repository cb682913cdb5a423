// What a task's view says about its transfer, as the progress display shows it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/service.h"

namespace kyr::ctl {

// One rsync progress update: "  1,048,576  45%   10.00MB/s    0:00:05 (xfr#1, to-chk=0/3)".
struct TransferProgress {
  std::string bytes;  // Bytes so far, as rsync writes them ("1,048,576").
  int percent = 0;    // rsync's percent of the current step.
  std::string rate;   // "10.00MB/s".
  std::string time;   // "0:00:05": the time left while rsync runs, the time taken at the end.
};

// The latest progress update in a task's last log line. rsync separates successive updates
// with carriage returns, so one line may hold several; the last one counts. Nothing when the
// line holds no update (a file name, a message).
std::optional<TransferProgress> ParseTransferProgress(std::string_view line);

// The last log line as one line of text for a terminal: the latest of the updates separated by
// carriage returns, runs of white space made one blank, control characters left out.
std::string LogLineText(std::string_view line);

// "waiting", "step 1/2", "step 2/2", or the status word once the task has ended.
std::string StepText(const RsyncTaskInfo& view);

// The live status line on a terminal, at most `width` columns:
// "[=========>          ]  45% step 1/2  10.00MB/s  <last log>".
std::string StatusLine(const RsyncTaskInfo& view, std::string_view rate, size_t width);

// One plain line for a change of the task when the output is not a terminal:
// " 45% running step 1/2 10.00MB/s: <last log>".
std::string PlainLine(const RsyncTaskInfo& view, std::string_view rate);

// Follows the rate through a task's views: the rate of the latest update, kept while the last
// log line shows no update (file names between updates) and forgotten when the step changes.
class RateTracker {
 public:
  // The rate to show with this view.
  const std::string& Update(const RsyncTaskInfo& view);

 private:
  std::string step_;
  std::string rate_;
};

}  // namespace kyr::ctl
