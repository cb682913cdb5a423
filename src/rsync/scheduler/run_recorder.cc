/*
 * Implements the recorder. Callers add stamped lines and progress to the queued batch under mu_,
 * and one writer thread swaps that batch out, writes and applies it outside the lock, then flushes
 * and saves when due. Settle pairs settle_requested_ with settle_done_ as tickets, so it waits for
 * a writer pass that began after its request. The destructor sets stop_ and joins the writer after
 * a final flushing and saving pass.
 */
#include "rsync/scheduler/run_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kyr {

// Any step other than 1 uses the step-2 mapping. Examples: step 1 with 1% gives 1 (1/2 is 0,
// raised to 1); step 1 with 100% gives 50; step 2 with 37% gives 50+18=68; step 2 with no
// percentage gives 50.
int64_t StepProgress(int step, int64_t percent) {
  if (step == 1) {
    if (percent < 0) return 0;
    return percent > 0 && percent / 2 == 0 ? 1 : percent / 2;
  }
  return percent < 0 ? 50 : 50 + percent / 2;
}

// last_save_ starts at construction, so the first save falls due one save_interval later. writer_
// is declared last, so every other member is built before the thread starts.
RunRecorder::RunRecorder(TaskStore& store, std::string task_id, std::unique_ptr<TaskLogFile> log,
                         Clock& clock, Options options)
    : store_(store),
      task_id_(std::move(task_id)),
      log_(std::move(log)),
      clock_(clock),
      options_(options),
      last_save_(std::chrono::steady_clock::now()),
      writer_([this] { WriterLoop(); }) {}

RunRecorder::~RunRecorder() {
  {
    std::lock_guard lock(mu_);
    // stop_ is set under mu_ so the writer's wait predicate is sure to see it.
    stop_ = true;
  }
  writer_cv_.notify_one();
  writer_.join();
}

void RunRecorder::Log(std::string_view message) {
  std::lock_guard lock(mu_);
  // The stamp is taken under the lock so that the file's lines are in time order.
  AppendTaskLogLine(queued_.lines, clock_.Now(), message);
  // A batch that reaches max_batch_bytes wakes the writer early; otherwise the writer waits out
  // apply_interval.
  if (queued_.lines.size() >= options_.max_batch_bytes) writer_cv_.notify_one();
}

void RunRecorder::BeginStep(int step, int64_t progress) {
  std::lock_guard lock(mu_);
  step_ = step;
  step_progress_ = progress;
}

void RunRecorder::OnProgress(int64_t percent, std::string_view line) {
  std::string text = percent < 0 ? std::string(line) : fmt::format("[进度: {}%] {}", percent, line);
  std::lock_guard lock(mu_);
  AppendTaskLogLine(queued_.lines, clock_.Now(), text, step_ == 1 ? "STEP 1 " : "STEP 2 ");
  // max keeps progress from moving backwards within a step; BeginStep resets the floor for a new
  // step.
  if (percent >= 0) step_progress_ = std::max(step_progress_, StepProgress(step_, percent));
  queued_.has_progress = true;
  // Every line publishes the step's highest progress, not its raw percent, so a line without a
  // percentage still updates the last-log text.
  queued_.progress = step_progress_;
  queued_.last_log = std::move(text);
  if (queued_.lines.size() >= options_.max_batch_bytes) writer_cv_.notify_one();
}

void RunRecorder::Settle() {
  std::unique_lock lock(mu_);
  // Each call takes a fresh ticket and returns only after a writer pass that read
  // settle_requested_ at or after this increment.
  const uint64_t ticket = ++settle_requested_;
  writer_cv_.notify_one();
  settled_cv_.wait(lock, [&] { return settle_done_ >= ticket; });
}

void RunRecorder::WriterLoop() {
  Batch batch;
  std::unique_lock lock(mu_);
  for (;;) {
    // wait_for returns after apply_interval even if the predicate is false, so a pass runs at
    // least that often.
    writer_cv_.wait_for(lock, options_.apply_interval, [&] {
      return stop_ || settle_requested_ > settle_done_ ||
             queued_.lines.size() >= options_.max_batch_bytes;
    });
    // The swap hands the queue to the writer, and the previous batch, already emptied by
    // WriteBatch, becomes the new queue.
    std::swap(batch, queued_);
    queued_.has_progress = false;
    const uint64_t settling = settle_requested_;
    const bool stopping = stop_;
    lock.unlock();
    // Due-ness is measured with steady_clock directly, not through the injected Clock.
    const bool due = std::chrono::steady_clock::now() - last_save_ >= options_.save_interval;
    // A settle leaves saving the record to the run's own update that follows it.
    WriteBatch(batch, due || settling > settle_done_ || stopping, due || stopping);
    lock.lock();
    // settle_done_ only grows, so a Settle waiting on a ticket up to settling is released.
    settle_done_ = std::max(settle_done_, settling);
    settled_cv_.notify_all();
    if (stopping) return;
  }
}

void RunRecorder::WriteBatch(Batch& batch, bool flush, bool save) {
  if (!batch.lines.empty()) {
    (void)log_->Append(batch.lines);  // Task log write failures do not stop the run.
    batch.lines.clear();
    unsaved_ = true;
  }
  if (batch.has_progress) {
    store_.Update(
        task_id_,
        [&](TaskInfo& t) {
          t.Progress = batch.progress;
          t.LastLog = batch.last_log;
        },
        TaskStore::Persist::kLater);
    batch.has_progress = false;
    unsaved_ = true;
  }
  // A pass with nothing new since the last flush skips both the sync and the save, and leaves
  // last_save_ alone, so the next change after a quiet spell is due at once.
  if (!flush || !unsaved_) return;
  (void)log_->Sync();
  if (save) store_.Flush(task_id_);
  last_save_ = std::chrono::steady_clock::now();
  unsaved_ = false;
}

}  // namespace kyr
