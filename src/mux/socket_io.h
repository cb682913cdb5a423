// Socket input and output for the session's reader and writer threads.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <span>
#include <vector>

#include "utils/error.h"

namespace kyr::mux::internal {

// Reads a connected socket through a buffer. The socket may be non-blocking; the reader
// waits for input with poll. Owned and used by one thread.
class SocketReader {
 public:
  explicit SocketReader(int fd);

  // Fills dst completely. Fails with kErrConnectionClosed when the input ends first, or with
  // the read error.
  Status ReadFull(std::span<char> dst);
  // Reads and drops n bytes.
  Status Skip(size_t n);

 private:
  // Reads whatever is available (at least one byte) into the empty buffer.
  Status Fill();
  // Reads directly into dst, at least one byte.
  Result<size_t> ReadSome(char* dst, size_t n);

  const int fd_;
  std::vector<char> buf_;
  size_t begin_ = 0;  // Unread bytes are buf_[begin_, end_).
  size_t end_ = 0;
};

// Sends every byte described by iov on a non-blocking socket, waiting for room in the socket
// until deadline. Fails with kErrWriteTimeout when the deadline passes, or with the send
// error. iov is consumed (its entries are advanced past what was sent).
Status SendAll(int fd, std::span<iovec> iov, std::chrono::steady_clock::time_point deadline);

}  // namespace kyr::mux::internal
