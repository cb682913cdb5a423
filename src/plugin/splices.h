// Multiplexed streams joined to sockets, each on a thread of its own.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "mux/session.h"
#include "plugin/unix_socket.h"

namespace kyr {

// Thread-safety: all methods may be called from any thread.
class SpliceSet {
 public:
  SpliceSet() = default;
  ~SpliceSet() { Wait(); }
  SpliceSet(const SpliceSet&) = delete;
  SpliceSet& operator=(const SpliceSet&) = delete;

  // Pumps bytes between stream and fd until both directions end (mux::Splice), then closes
  // both.
  void Start(std::unique_ptr<mux::Stream> stream, UniqueFd fd);
  // Waits until every splice has ended; they end once their session is closed.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  int running_ = 0;  // Guarded by mu_.
};

}  // namespace kyr
