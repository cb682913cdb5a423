// RunRecorder: the task log and the progress of one run, written by one writer thread.
//
// rsync's output must be drained at full speed, so the progress callback only formats its log
// line and notes the new progress under a short lock. A writer thread then writes the queued
// lines in order with one write per batch, applies the newest progress and last-log text to the
// task record in memory every apply_interval, and flushes the log and saves the record at most
// every save_interval. Before a change of status or step the run calls Settle, which writes and
// flushes everything queued and applies the newest progress, so the run's following saved
// update holds exactly what a line-by-line update would have left.
//
// Progress of a step: a line with a percentage maps it onto the step's half of the task (step
// 1: percent/2, at least 1 for a positive percent; step 2: 50 + percent/2) and progress never
// moves backwards within a step; a line without a percentage keeps the progress reached.
//
// Thread-safety: Log and OnProgress may be called from any thread, concurrently. BeginStep,
// Settle and destruction belong to the run thread and must not overlap a transfer call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "rsync/scheduler/clock.h"
#include "rsync/scheduler/task_log.h"
#include "rsync/task/store.h"

namespace kyr {

class RunRecorder {
 public:
  struct Options {
    // How often queued lines are written and progress is applied to the record in memory.
    std::chrono::milliseconds apply_interval{50};
    // How often, at most, the log is flushed to disk and the record saved during a step.
    std::chrono::milliseconds save_interval{250};
    // A batch this large is written without waiting for the interval.
    size_t max_batch_bytes = 1 << 20;
  };

  // Starts the writer thread for the record `task_id` of `store`, writing to `log`.
  RunRecorder(TaskStore& store, std::string task_id, std::unique_ptr<TaskLogFile> log, Clock& clock,
              Options options);
  // Settles and stops the writer thread; the log file is closed.
  ~RunRecorder();

  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Queues one task log line stamped with the current time.
  void Log(std::string_view message);
  // Starts the progress mapping of step 1 or 2 from the progress the record holds now.
  void BeginStep(int step, int64_t progress);
  // The step's progress callback: logs "STEP n <text>" and notes progress and last-log text,
  // where text is the line, or "[进度: N%] line" for a line with a percentage.
  void OnProgress(int64_t percent, std::string_view line);
  // Returns once every line queued so far is written and flushed and the newest progress is
  // applied to the record in memory (left for the caller's next saved update).
  void Settle();

 private:
  // What the writer takes in one go. Guarded by mu_ while queued.
  struct Batch {
    std::string lines;
    bool has_progress = false;
    int64_t progress = 0;
    std::string last_log;
  };

  void WriterLoop();
  // Writes one batch and applies its progress; flushes and saves when due or asked.
  void WriteBatch(Batch& batch, bool flush, bool save);

  // Constant after construction.
  TaskStore& store_;
  const std::string task_id_;
  const std::unique_ptr<TaskLogFile> log_;
  Clock& clock_;
  const Options options_;

  std::mutex mu_;
  std::condition_variable writer_cv_;   // Wakes the writer: a full batch, Settle, stop.
  std::condition_variable settled_cv_;  // Wakes Settle callers.
  Batch queued_;                        // Guarded by mu_.
  int step_ = 0;                        // Guarded by mu_.
  int64_t step_progress_ = 0;           // Highest progress of the step. Guarded by mu_.
  uint64_t settle_requested_ = 0;       // Guarded by mu_.
  uint64_t settle_done_ = 0;            // Guarded by mu_.
  bool stop_ = false;                   // Guarded by mu_.

  // Used by the writer thread only.
  std::chrono::steady_clock::time_point last_save_;
  bool unsaved_ = false;  // Applied progress or written lines not yet saved or flushed.

  std::thread writer_;
};

// The progress value a percentage maps to in step 1 or 2 (negative: the line has none).
int64_t StepProgress(int step, int64_t percent);

}  // namespace kyr
