// The clocks the engine reads, behind a seam so that tests can move time without sleeping.
#pragma once

#include <chrono>

#include "utils/time.h"

namespace kyr {

// Thread-safety: implementations must allow concurrent calls.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in the local zone (task log stamps, record times, space samples).
  virtual Time Now() = 0;
  // Monotonic time for elapsed durations.
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;
};

// The system clocks.
Clock& RealClock();

}  // namespace kyr
