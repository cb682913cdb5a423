// Space monitoring of SpaceManager: samples, alerts and the dynamic margin.
#include <fmt/format.h>

#include <mutex>

#include "rsync/scheduler/space_manager.h"

namespace kyr {
namespace {

// Sizes are divided by 1024³ but printed as "GB". For example, 21,600 MiB shows as 21.09.
constexpr double kBytesPerGiB = 1073741824.0;
// Compared with <=, so another alert needs strictly more than 300 seconds since the last one.
constexpr auto kAlertInterval = std::chrono::seconds(300);
// The margin is adjusted only once at least this many samples exist, and the average uses only the
// newest ten.
constexpr size_t kSamplesForAdjustment = 10;

// The margin for an average usage share.
double MarginFor(double usage) {
  // Bands: above 0.9 gives 0.2, above 0.7 up to 0.9 gives 0.15, below 0.3 gives 0.05, and 0.3 to
  // 0.7 inclusive keeps 0.1.
  if (usage > 0.9) return 0.2;
  if (usage > 0.7) return 0.15;
  if (usage < 0.3) return 0.05;
  return 0.1;
}

}  // namespace

void SpaceManager::MonitorSpaceUsage() {
  // Recording first means this pass's sample is already among the ten that the adjustment
  // averages.
  RecordSpaceStat();
  CheckSpaceAlert();
  AdjustBufferDynamically();
}

void SpaceManager::RecordSpaceStat() {
  Result<int64_t> total = TotalSpace();
  if (!total.ok()) return;
  Result<int64_t> usable = AvailableSpace();
  if (!usable.ok()) return;
  // UsedSpace counts the held-back margin as used. The ratio is read under a separate lock after
  // AvailableSpace has applied it.
  SpaceStat stat{clock_->Now(), *total, *total - *usable, *usable, GetCurrentBufferRatio()};
  std::unique_lock lock(stats_mu_);
  while (history_stats_.size() >= kMaxSpaceSamples) history_stats_.pop_front();
  history_stats_.push_back(stat);
}

void SpaceManager::CheckSpaceAlert() {
  Result<int64_t> total = TotalSpace();
  if (!total.ok()) return;
  Result<int64_t> usable = AvailableSpace();
  if (!usable.ok()) return;
  const int64_t used = *total - *usable;
  // With a zero total this division gives NaN or infinity. The negated test below then treats NaN
  // as no alert.
  const double usage = static_cast<double>(used) / static_cast<double>(*total);
  double threshold;
  {
    std::shared_lock lock(alert_mu_);
    threshold = alert_threshold_;
  }
  if (!(usage > threshold)) return;
  {
    std::unique_lock lock(alert_mu_);
    const auto now = clock_->Monotonic();
    // The check and the update of last_alert_time_ happen under one exclusive lock, so concurrent
    // passes cannot both alert for the same interval.
    if (now - last_alert_time_ <= kAlertInterval) return;
    last_alert_time_ = now;
  }
  TriggerSpaceAlert(used, *total, usage);
}

void SpaceManager::TriggerSpaceAlert(int64_t used, int64_t total, double usage) {
  // Above 0.95 the level is CRITICAL; anything lower that passed the threshold is WARNING.
  env_->Out(fmt::format("[{}] 磁盘空间告警: 使用率 {:.1f}% (已用: {:.2f} GB / 总计: {:.2f} GB)\n",
                        usage > 0.95 ? "CRITICAL" : "WARNING", usage * 100,
                        static_cast<double>(used) / kBytesPerGiB,
                        static_cast<double>(total) / kBytesPerGiB));
}

void SpaceManager::AdjustBufferDynamically() {
  int64_t average_used = 0;
  {
    std::shared_lock lock(stats_mu_);
    if (history_stats_.size() < kSamplesForAdjustment) return;
    int64_t sum = 0;
    for (auto it = history_stats_.end() - kSamplesForAdjustment; it != history_stats_.end(); ++it) {
      sum += it->UsedSpace;
    }
    // Integer division of the sum of the newest ten UsedSpace values. It is compared below with a
    // total taken from a fresh statfs.
    average_used = sum / static_cast<int64_t>(kSamplesForAdjustment);
  }
  Result<int64_t> total = TotalSpace();
  if (!total.ok()) return;
  const double usage = static_cast<double>(average_used) / static_cast<double>(*total);
  const double margin = MarginFor(usage);
  {
    std::unique_lock lock(mu_);
    safe_buffer_ = margin;
  }
  // A line is written on every adjusting pass, even when the margin does not change.
  env_->Out(fmt::format("动态调整缓冲区: 使用率 {:.1f}%, 缓冲区调整为 {:.1f}%\n", usage * 100,
                        margin * 100));
}

std::vector<SpaceStat> SpaceManager::GetSpaceStats() const {
  std::shared_lock lock(stats_mu_);
  return {history_stats_.begin(), history_stats_.end()};
}

double SpaceManager::GetCurrentBufferRatio() const {
  std::shared_lock lock(mu_);
  return safe_buffer_;
}

Status SpaceManager::SetAlertThreshold(double threshold) {
  // The negated form also rejects NaN, which fails both comparisons.
  if (!(threshold > 0 && threshold < 1)) return Error("告警阈值必须在0到1之间");
  std::unique_lock lock(alert_mu_);
  alert_threshold_ = threshold;
  return {};
}

}  // namespace kyr
