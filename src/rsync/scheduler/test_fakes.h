// Fakes for the engine's unit tests: a clock that moves only when told, file-system figures
// set by the test, and a transport whose transfers follow a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rsync/scheduler/clock.h"
#include "rsync/scheduler/space_manager.h"
#include "rsync/transport/transport.h"

namespace kyr::testing {

// Polls pred until it holds; gives up after a generous hang guard. Returns the last result.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::seconds guard = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Starts at 2025-03-01 14:05:09.042 +08:00 and moves only through Advance.
class FakeClock final : public Clock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    const int64_t nanos = kStartNanos + elapsed_.count();
    return Time(kStartUnix + nanos / 1000000000, static_cast<int32_t>(nanos % 1000000000),
                8 * 3600);
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(elapsed_ + std::chrono::hours(1));
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }

 private:
  static constexpr int64_t kStartUnix = 1740809109;  // 2025-03-01T06:05:09Z
  static constexpr int64_t kStartNanos = 42000000;
  std::mutex mu_;
  std::chrono::nanoseconds elapsed_{0};
};

// File-system figures chosen by the test; monitoring lines are collected.
class FakeSpaceEnv final : public SpaceEnv {
 public:
  void Set(int64_t block_size, int64_t blocks, int64_t available) {
    std::lock_guard lock(mu_);
    figures_ = {block_size, blocks, available};
    fail_ = false;
  }
  void Fail() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }
  Result<FsFigures> StatFs(const std::string& path) override {
    std::lock_guard lock(mu_);
    if (fail_) return Error("statfs " + path + ": Input/output error");
    return figures_;
  }
  void Out(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  FsFigures figures_{1, 1000000000, 1000000000};
  bool fail_ = false;
  std::vector<std::string> lines_;
};

// A latch a scripted transfer waits on: opened by the test, or given up when cancelled.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once opened; false when cancel stops first.
  bool Wait(std::stop_token cancel) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, cancel, [&] { return open_; });
  }
  // Waits regardless of cancellation.
  void WaitOpen() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// What one scripted transfer does, in this order.
struct FakeTransfer {
  std::vector<std::pair<int64_t, std::string>> reports = {};
  // Changes the local side: for a pull the cache directory (default: writes data.txt).
  std::function<void(const std::string& local)> effect = {};
  // Blocks until opened; when cancelled first, fails like a killed rsync.
  std::shared_ptr<Gate> gate = {};
  // After a cancellation, holds the call until opened (a run still winding down).
  std::shared_ptr<Gate> hold_after_cancel = {};
  // Moves the fake clock while "transferring".
  FakeClock* clock = nullptr;
  std::chrono::nanoseconds takes{0};
  // Non-empty: the transfer fails with this message.
  std::string error = {};
};

// One call the scheduler made.
struct TransportCall {
  std::string kind;  // "pull" or "push"
  std::string local;
  std::string remote;
  TaskHost host;
  bool local_was_empty = false;  // For a pull: the cache held nothing when it began.
};

// A Transport following scripts keyed by remote path (Src for pulls, Dst for pushes).
class FakeTransport final : public Transport {
 public:
  void ScriptPull(const std::string& src, FakeTransfer t) { Script("pull:" + src, std::move(t)); }
  void ScriptPush(const std::string& dst, FakeTransfer t) { Script("push:" + dst, std::move(t)); }
  std::vector<TransportCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Status Sync(std::stop_token, const std::string&, const std::string&, const std::string&,
              const std::string&, const ProgressCallback&) override {
    return Error("not used");
  }
  Status SyncFromRemote(std::stop_token cancel, const TaskHost& host,
                        const std::string& remote_path, const std::string& local_path,
                        const std::string&, const ProgressCallback& progress) override;
  Status SyncToRemote(std::stop_token cancel, const std::string& local_path, const TaskHost& host,
                      const std::string& remote_path, const std::string&,
                      const ProgressCallback& progress) override {
    Record({"push", local_path, remote_path, host, false});
    return Play("push:" + remote_path, cancel, local_path, progress);
  }

 private:
  void Script(const std::string& key, FakeTransfer t) {
    std::lock_guard lock(mu_);
    scripts_[key] = std::move(t);
  }
  void Record(TransportCall call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  Status Play(const std::string& key, std::stop_token cancel, const std::string& local,
              const ProgressCallback& progress);

  std::mutex mu_;
  std::map<std::string, FakeTransfer> scripts_;  // Guarded by mu_.
  std::vector<TransportCall> calls_;             // Guarded by mu_.
};

}  // namespace kyr::testing
