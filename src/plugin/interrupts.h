// Counting of interrupt signals while the plugin serves: SIGINT never stops the plugin (the
// host owns its life); each one is logged at Trace with its count.
#pragma once

#include <thread>

#include "plugin/framework_logger.h"
#include "plugin/unix_socket.h"

namespace kyr {

// Catches SIGINT from Start until destruction. At most one may be started per process.
class InterruptWatcher {
 public:
  InterruptWatcher() = default;
  ~InterruptWatcher() { Stop(); }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Installs the handler and starts the thread that logs "plugin received interrupt signal,
  // ignoring" with the count; log must outlive Stop.
  Status Start(FrameworkLogger& log);
  // Restores the default action and ends the thread.
  void Stop();

 private:
  UniqueFd read_, write_;
  std::thread thread_;
};

}  // namespace kyr
