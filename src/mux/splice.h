// Joins a multiplexed stream to a connected socket.
#pragma once

#include <memory>

#include "mux/session.h"
#include "utils/error.h"

namespace kyr::mux {

// Pumps bytes both ways between stream and fd, a connected stream socket, until both
// directions have ended, then closes both. Half-closes carry over: the end of the stream's
// input (the peer's FIN) shuts down fd for writing, and the end of fd's input half-closes the
// stream. A reset stream, an ended session or a socket error ends both directions at once
// (the stream is reset, fd shut down). Blocks the calling thread and uses one thread more.
// Returns the first failure of either direction, or success when both ended cleanly.
Status Splice(std::unique_ptr<Stream> stream, int fd);

}  // namespace kyr::mux
