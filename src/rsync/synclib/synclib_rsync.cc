// The facade's production wiring: the rsync transport.
#include "rsync/scheduler/scheduler.h"
#include "rsync/synclib/synclib.h"
#include "rsync/task/store.h"
#include "rsync/transport/rsync_transport.h"

namespace kyr {

SyncLib::SyncLib(std::string store_dir, int workers, std::string tmp_dir)
    : SyncLib(std::move(store_dir), workers, std::move(tmp_dir),
              std::make_unique<RsyncTransport>()) {}

}  // namespace kyr
