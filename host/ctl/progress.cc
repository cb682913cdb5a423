/*
 * Turns a task's view into the text the follow display draws. UpdatesLatestFirst splits a last-log
 * line at carriage returns so that ParseTransferProgress and LogLineText both start from the
 * newest update. StatusLine and PlainLine join a clamped percent, StepText, a rate and the cleaned
 * log text. RateTracker keeps the step and rate between calls, so it must be given each view of
 * one task in order.
 */
#include "host/ctl/progress.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <vector>

#include "host/ctl/terminal_text.h"
#include "rsync/task/task.h"
#include "utils/strings.h"

namespace kyr::ctl {
namespace {

constexpr int kBarCells = 20;

// The parts of the line separated by carriage returns, latest first, blank ones left out.
std::vector<std::string_view> UpdatesLatestFirst(std::string_view line) {
  std::vector<std::string_view> updates;
  for (size_t begin = 0;;) {
    const size_t cr = line.find('\r', begin);
    // "a\rb\r" yields "a" and "b"; the empty part after the last carriage return is dropped.
    std::string_view part = line.substr(begin, cr == std::string_view::npos ? cr : cr - begin);
    if (!TrimSpace(part).empty()) updates.push_back(part);
    if (cr == std::string_view::npos) break;
    begin = cr + 1;
  }
  std::reverse(updates.begin(), updates.end());
  return updates;
}

int64_t ClampedProgress(const RsyncTaskInfo& view) {
  return std::clamp<int64_t>(view.Progress, 0, 100);
}

std::string Bar(int64_t percent) {
  // 37% gives 37*20/100 = 7 '=' cells, then '>' and 12 blanks; 100% gives 20 cells and no '>'; 0%
  // gives '>' and 19 blanks.
  const int full = static_cast<int>(percent * kBarCells / 100);
  std::string bar = "[" + std::string(static_cast<size_t>(full), '=');
  if (full < kBarCells) bar += ">" + std::string(static_cast<size_t>(kBarCells - full - 1), ' ');
  return bar + "]";
}

}  // namespace

std::optional<TransferProgress> ParseTransferProgress(std::string_view line) {
  static const RE2 kUpdate(
      R"((\d[\d,]*)\s+(\d{1,3})%\s+(\d+(?:\.\d+)?[kMGTP]?B/s)(?:\s+(\d+:\d\d:\d\d))?)");
  for (std::string_view update : UpdatesLatestFirst(line)) {
    TransferProgress p;
    std::string time;
    // PartialMatch ignores text around an update such as "(xfr#1, ...)", and an unmatched time
    // group leaves time empty. Older parts are tried only when a newer one holds no update.
    if (RE2::PartialMatch(update, kUpdate, &p.bytes, &p.percent, &p.rate, &time)) {
      p.time = time;
      return p;
    }
  }
  return std::nullopt;
}

std::string LogLineText(std::string_view line) {
  std::vector<std::string_view> updates = UpdatesLatestFirst(line);
  if (updates.empty()) return "";
  const std::string printable = PrintableText(updates.front());
  std::string joined;
  for (std::string_view field : Fields(printable)) {
    if (!joined.empty()) joined += ' ';
    joined += field;
  }
  return joined;
}

std::string StepText(const RsyncTaskInfo& view) {
  if (view.Status == task_status::kPending) return "waiting";
  if (view.Status == task_status::kRunning) {
    // Any running step other than center_to_dst counts as the first.
    return view.Step == task_step::kCenterToDst ? "step 2/2" : "step 1/2";
  }
  return PrintableText(view.Status);
}

std::string StatusLine(const RsyncTaskInfo& view, std::string_view rate, size_t width) {
  const int64_t percent = ClampedProgress(view);
  std::string text = fmt::format("{} {:>3}% {}", Bar(percent), percent, StepText(view));
  if (!rate.empty()) text += "  " + std::string(rate);
  if (std::string log = LogLineText(view.LastLog); !log.empty()) text += "  " + log;
  return FitToWidth(text, width);
}

std::string PlainLine(const RsyncTaskInfo& view, std::string_view rate) {
  std::string text = fmt::format("{:>3}% {}", ClampedProgress(view), StepText(view));
  if (!rate.empty()) text += " " + std::string(rate);
  if (std::string log = LogLineText(view.LastLog); !log.empty()) text += ": " + log;
  return text;
}

const std::string& RateTracker::Update(const RsyncTaskInfo& view) {
  // A step change or a view that is not running clears the rate; a log line without an update
  // leaves it as it was.
  if (view.Step != step_ || view.Status != task_status::kRunning) rate_.clear();
  step_ = view.Step;
  if (view.Status != task_status::kRunning) return rate_;
  if (std::optional<TransferProgress> p = ParseTransferProgress(view.LastLog)) rate_ = p->rate;
  return rate_;
}

}  // namespace kyr::ctl
