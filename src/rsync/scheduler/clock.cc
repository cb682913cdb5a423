/*
 * Provides the process-wide Clock, reading the system wall clock and std::chrono::steady_clock;
 * tests substitute their own Clock.
 */
#include "rsync/scheduler/clock.h"

namespace kyr {
namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return Time::Now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace kyr
