/*
 * Moves bytes over a session socket that may be non-blocking. SocketReader serves reads from a 64
 * KiB buffer that Fill refills, and SendAll writes a list of buffers with sendmsg. Both retry on
 * EINTR and, on EAGAIN or EWOULDBLOCK, park in poll through WaitReady: reads wait without limit,
 * sends only until the caller's deadline. The reader's begin_ and end_ mark the unread part of the
 * buffer, and ReadFull drains that part before it touches the socket, so bytes keep their order.
 */
#include "mux/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mux/session.h"

namespace kyr::mux::internal {
namespace {

// Buffer size; a ReadFull request whose remainder is at least this large bypasses the buffer.
constexpr size_t kReadBufferSize = 64 * 1024;

// Waits until fd is ready for events or the timeout (-1: none) passes. Returns false on
// timeout.
Result<bool> WaitReady(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    // EINTR restarts poll with the full timeout_ms again; any other failure ends the wait with the
    // errno.
    if (errno != EINTR) return Error::FromErrno("poll session socket", errno);
  }
}

int RemainingMillis(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Clamping sends a passed deadline to 0, so poll returns at once, and caps the wait at one day
  // so it fits in an int. Example: 1.2 ms left ceils to 2.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

SocketReader::SocketReader(int fd) : fd_(fd), buf_(kReadBufferSize) {}

Status SocketReader::ReadFull(std::span<char> dst) {
  // Buffered bytes go first. Example: 10 buffered and dst of 4 gives done 4 and begin_ += 4. If
  // done is still short here, the buffer is now empty.
  size_t done = std::min(dst.size(), end_ - begin_);
  std::memcpy(dst.data(), buf_.data() + begin_, done);
  begin_ += done;
  while (done < dst.size()) {
    size_t want = dst.size() - done;
    // Reading straight into dst is only correct because the buffer was drained above, so no
    // buffered byte can be skipped.
    if (want >= buf_.size()) {  // Large payloads skip the buffer.
      Result<size_t> n = ReadSome(dst.data() + done, want);
      if (!n.ok()) return n.error();
      done += *n;
      continue;
    }
    // Fill overwrites the whole buffer; this point is only reached when begin_ equals end_.
    if (Status s = Fill(); !s.ok()) return s;
    // Fill can return fewer bytes than wanted, so the loop goes round again.
    size_t take = std::min(want, end_ - begin_);
    std::memcpy(dst.data() + done, buf_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return {};
}

Status SocketReader::Skip(size_t n) {
  while (n > 0) {
    // Refills only when nothing is buffered, so unread bytes are never overwritten.
    if (begin_ == end_) {
      if (Status s = Fill(); !s.ok()) return s;
    }
    size_t take = std::min(n, end_ - begin_);
    begin_ += take;
    n -= take;
  }
  return {};
}

Status SocketReader::Fill() {
  Result<size_t> n = ReadSome(buf_.data(), buf_.size());
  if (!n.ok()) return n.error();
  begin_ = 0;
  // ReadSome returns at least one byte, so end_ is at least 1 after a successful Fill.
  end_ = *n;
  return {};
}

Result<size_t> SocketReader::ReadSome(char* dst, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, dst, n);
    if (got > 0) return static_cast<size_t>(got);
    // A zero-byte read means the peer closed its side.
    if (got == 0) return Error(std::string(kErrConnectionClosed));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error::FromErrno("read session socket", errno);
    }
    // No data yet on a non-blocking socket: waits without timeout, then retries the read.
    Result<bool> ready = WaitReady(fd_, POLLIN, -1);
    if (!ready.ok()) return ready.error();
  }
}

Status SendAll(int fd, std::span<iovec> iov, std::chrono::steady_clock::time_point deadline) {
  while (!iov.empty()) {
    msghdr msg{};
    msg.msg_iov = iov.data();
    // Caps one call at IOV_MAX entries; the rest go in later rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size(), IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error::FromErrno("write session socket", errno);
      }
      Result<bool> ready = WaitReady(fd, POLLOUT, RemainingMillis(deadline));
      if (!ready.ok()) return ready.error();
      if (!*ready) return Error(std::string(kErrWriteTimeout));
      continue;
    }
    auto left = static_cast<size_t>(sent);
    // Drops fully sent entries, then advances the first partial one. Example: lengths 5 and 10
    // with 8 sent drop the first (left 3), and the second starts 3 bytes in with length 7.
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return {};
}

}  // namespace kyr::mux::internal
