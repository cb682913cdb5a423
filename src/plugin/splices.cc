/*
 * Counts running splices under mu_: Start counts one before spawning a detached thread, which runs
 * mux::Splice, then uncounts itself and wakes Wait once the count reaches zero.
 */
#include "plugin/splices.h"

#include <thread>

#include "mux/splice.h"

namespace kyr {

void SpliceSet::Start(std::unique_ptr<mux::Stream> stream, UniqueFd fd) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, stream = std::move(stream), fd = fd.Release()]() mutable {
    (void)mux::Splice(std::move(stream), fd);
    std::lock_guard lock(mu_);
    if (--running_ == 0) done_.notify_all();
  }).detach();
}

void SpliceSet::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace kyr
