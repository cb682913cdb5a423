// A counting semaphore that serves its waiters in the order in which they began to wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kyr {

// Thread-safety: every method may be called from any thread.
class FifoSemaphore {
 public:
  explicit FifoSemaphore(int slots) : free_(slots) {}

  FifoSemaphore(const FifoSemaphore&) = delete;
  FifoSemaphore& operator=(const FifoSemaphore&) = delete;

  // Blocks until a slot is free and every caller that began to wait earlier has been served,
  // then takes the slot and returns true. Returns false without a slot once Close was called.
  bool Acquire();
  // Gives back a slot taken by Acquire.
  void Release();
  // Releases every waiter with false; later Acquire calls fail at once.
  void Close();
  // The number of callers blocked in Acquire.
  int Waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;                  // Guarded by mu_.
  uint64_t next_ticket_ = 0;  // Guarded by mu_.
  uint64_t now_serving_ = 0;  // The ticket allowed to take the next slot. Guarded by mu_.
  bool closed_ = false;       // Guarded by mu_.
};

}  // namespace kyr
