// SpaceManager: the free-space admission check of the cache file system, the sizes held by
// admitted tasks, size estimates with a cache, and space monitoring.
//
// A task is admitted only when its size fits into the space available on the file system of
// the tmp directory after a safety margin (the "buffer ratio") and after the sizes of the tasks
// already admitted and not yet finished. Monitoring keeps a short history of space samples,
// raises a usage alert at most once every five minutes and adapts the margin to recent usage.
//
// Thread-safety: every method may be called concurrently. No lock is held while the file system
// is examined or a line is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rsync/scheduler/clock.h"
#include "rsync/task/task.h"
#include "utils/error.h"
#include "utils/time.h"

namespace kyr {

// The figures of one file system, as statfs reports them.
struct FsFigures {
  int64_t block_size = 0;        // f_bsize
  int64_t blocks = 0;            // f_blocks
  int64_t blocks_available = 0;  // f_bavail: blocks available to unprivileged users.
};

// The operating-system side of the space manager; tests substitute figures and capture lines.
class SpaceEnv {
 public:
  virtual ~SpaceEnv() = default;
  // The figures of the file system that holds path.
  virtual Result<FsFigures> StatFs(const std::string& path);
  // Writes one monitoring line (standard output).
  virtual void Out(std::string_view text);
};

SpaceEnv& RealSpaceEnv();

// One monitoring sample.
struct SpaceStat {
  Time Timestamp;
  int64_t TotalSpace = 0;
  int64_t UsedSpace = 0;  // TotalSpace - FreeSpace: the held-back margin counts as used.
  int64_t FreeSpace = 0;  // Usable bytes after the margin.
  double BufferRatio = 0;
};

// Size estimates in bytes.
inline constexpr int64_t kDefaultEstimate = 1073741824;     // 1 GiB; also for failures.
inline constexpr int64_t kWorkspaceEstimate = 524288000;    // 500 MiB
inline constexpr int64_t kOtherRemoteEstimate = 104857600;  // 100 MiB
inline constexpr size_t kMaxSpaceSamples = 100;

// The tmp directory to use: dir, or when it is empty $TMPDIR, or "/tmp".
std::string ResolveTmpDir(std::string dir);

class SpaceManager {
 public:
  // Measures the file system of tmp_dir; an empty tmp_dir means $TMPDIR, or "/tmp".
  explicit SpaceManager(std::string tmp_dir, SpaceEnv* env = &RealSpaceEnv(),
                        Clock* clock = &RealClock());

  SpaceManager(const SpaceManager&) = delete;
  SpaceManager& operator=(const SpaceManager&) = delete;

  // Success when `required` bytes fit into the available space minus the registered sizes
  // (equality fits); otherwise "空间不足: 需要 R 字节, 可用 A 字节", or the statfs failure.
  Status CheckSpace(int64_t required) const;
  // Holds `size` bytes for the task until UnregisterTask, replacing an earlier size.
  void RegisterTask(const std::string& task_id, int64_t size);
  void UnregisterTask(const std::string& task_id);
  // CheckSpace and RegisterTask as one step, so that two admissions at the same moment cannot
  // both take the same free space. A size the task already holds is replaced, so it does not
  // count against itself.
  Status Reserve(const std::string& task_id, int64_t size);
  // The sum of all registered sizes.
  int64_t RegisteredTotal() const;

  // The task's expected size: the cached value for its source path, else an estimate (a remote
  // path by its name, a local path by walking it; 1 GiB when that fails), which is cached.
  int64_t EstimateTaskSize(const TaskInfo& task);
  // Puts a known size into the estimate cache for a source path.
  void SetCachedEstimate(const std::string& src_path, int64_t size);

  // One monitoring pass: records a sample, raises an alert when usage is above the threshold
  // (at most once every 300 seconds) and, given ten samples, adapts the margin.
  void MonitorSpaceUsage();
  // The samples, oldest first (at most 100).
  std::vector<SpaceStat> GetSpaceStats() const;
  // The current margin: the share of the available space held back.
  double GetCurrentBufferRatio() const;
  // Accepts a threshold strictly between 0 and 1; otherwise "告警阈值必须在0到1之间".
  Status SetAlertThreshold(double threshold);

  const std::string& tmp_dir() const { return tmp_dir_; }

 private:
  Result<FsFigures> Figures() const;
  Result<int64_t> AvailableSpace() const;
  Result<int64_t> TotalSpace() const;
  std::optional<int64_t> CachedEstimate(const std::string& src_path) const;
  void RecordSpaceStat();
  void CheckSpaceAlert();
  void TriggerSpaceAlert(int64_t used, int64_t total, double usage);
  void AdjustBufferDynamically();

  // Constant after construction.
  const std::string tmp_dir_;
  SpaceEnv* const env_;
  Clock* const clock_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int64_t> running_tasks_;  // Guarded by mu_.
  double safe_buffer_ = 0.1;                                // Guarded by mu_.

  mutable std::shared_mutex cache_mu_;
  std::unordered_map<std::string, int64_t> estimate_cache_;  // Guarded by cache_mu_.

  mutable std::shared_mutex alert_mu_;
  double alert_threshold_ = 0.8;                           // Guarded by alert_mu_.
  std::chrono::steady_clock::time_point last_alert_time_;  // Guarded by alert_mu_.

  mutable std::shared_mutex stats_mu_;
  std::deque<SpaceStat> history_stats_;  // Oldest first. Guarded by stats_mu_.
};

}  // namespace kyr
