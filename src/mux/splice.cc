/*
 * Joins a multiplexed Stream to a socket with two blocking pumps: the calling thread copies socket
 * input into the stream, and one extra thread copies stream input to the socket. Each pump passes
 * its end of input across as a half-close. A failing pump calls Abort, which resets the stream and
 * shuts the socket so that the other pump's blocking call returns. Splice makes the socket
 * blocking first, joins the thread, and only then closes the socket and the stream.
 */
#include "mux/splice.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace kyr::mux {
namespace {

constexpr size_t kChunkSize = 64 * 1024;

// Loops over partial sends; the socket is blocking here because Splice cleared O_NONBLOCK.
Status SendAllBlocking(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write spliced socket", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status StreamToSocket(Stream& stream, int fd) {
  std::vector<char> buf(kChunkSize);
  for (;;) {
    Result<size_t> n = stream.Read(buf);
    if (!n.ok()) return n.error();
    // The stream's end of input (the peer's FIN) becomes a write shutdown, so the service reads
    // end of file.
    if (*n == 0) {
      ::shutdown(fd, SHUT_WR);
      return {};
    }
    if (Status s = SendAllBlocking(fd, {buf.data(), *n}); !s.ok()) return s;
  }
}

Status SocketToStream(int fd, Stream& stream) {
  std::vector<char> buf(kChunkSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read spliced socket", errno);
    }
    // Socket end of file half-closes the stream instead of closing it, so the other direction
    // keeps running.
    if (n == 0) return stream.CloseWrite();
    if (Status s = stream.Write({buf.data(), static_cast<size_t>(n)}); !s.ok()) return s;
  }
}

// After a failure in one direction: ends the other one too, so that its pump returns.
void Abort(Stream& stream, int fd) {
  stream.Reset();
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

Status Splice(std::unique_ptr<Stream> stream, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  // On failure Splice still owns both ends, so it resets the stream and closes fd before
  // returning.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    Status err = Error::FromErrno("set spliced socket blocking", errno);
    stream->Reset();
    ::close(fd);
    return err;
  }
  Status inbound;
  // Captures by reference; inbound is read only after join.
  std::thread stream_reader([&] {
    inbound = StreamToSocket(*stream, fd);
    if (!inbound.ok()) Abort(*stream, fd);
  });
  Status outbound = SocketToStream(fd, *stream);
  if (!outbound.ok()) Abort(*stream, fd);
  // The join comes before close, so the pump thread never uses a closed descriptor.
  stream_reader.join();
  ::close(fd);
  (void)stream->Close();
  // The outbound error wins when both directions failed.
  return outbound.ok() ? inbound : outbound;
}

}  // namespace kyr::mux
