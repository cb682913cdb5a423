#include "rsync/scheduler/fifo_semaphore.h"

namespace kyr {

bool FifoSemaphore::Acquire() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_ticket_++;
  cv_.wait(lock, [&] { return closed_ || (ticket == now_serving_ && free_ > 0); });
  if (closed_) return false;
  --free_;
  ++now_serving_;
  // The next ticket may be able to take a further free slot.
  cv_.notify_all();
  return true;
}

void FifoSemaphore::Release() {
  std::lock_guard lock(mu_);
  ++free_;
  cv_.notify_all();
}

int FifoSemaphore::Waiting() {
  std::lock_guard lock(mu_);
  return closed_ ? 0 : static_cast<int>(next_ticket_ - now_serving_);
}

void FifoSemaphore::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace kyr
