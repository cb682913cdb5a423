// Feeds arbitrary bytes to a multiplexing session as the host would send them. The session
// (server side, keep-alive off) runs on one end of a socket pair; its streams are accepted and
// echoed. The input goes into the other end, whose write side is then shut; everything the
// session sends is read until it shuts the connection. What it sent must be well-formed frames.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mux/frame.h"
#include "mux/session.h"

namespace {

using kyr::mux::FrameType;

// Accepts every stream and echoes what it reads until the stream or the session ends.
void AcceptAndEcho(kyr::mux::Session& session) {
  for (;;) {
    kyr::Result<std::unique_ptr<kyr::mux::Stream>> stream = session.Accept();
    if (!stream.ok()) return;
    char buf[512];
    for (;;) {
      kyr::Result<size_t> n = (*stream)->Read(buf);
      if (!n.ok() || *n == 0) break;
      if (!(*stream)->Write(std::string_view(buf, *n)).ok()) break;
    }
    (void)(*stream)->Close();
  }
}

// Writes input into fd, then shuts fd's write side, while reading everything that arrives on
// fd until its end. Returns what arrived.
std::string Exchange(int fd, std::string_view input) {
  std::string output;
  bool writing = true;
  if (input.empty()) {
    ::shutdown(fd, SHUT_WR);
    writing = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      __builtin_trap();
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input.remove_prefix(static_cast<size_t>(n));
      if (n < 0 && errno != EAGAIN && errno != EINTR) input = {};  // The session hung up.
      if (input.empty()) {
        ::shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return output;
      if (n > 0) output.append(buf, static_cast<size_t>(n));
    }
  }
}

// Every frame the session sent decodes, carries its whole payload, and nothing follows a Go
// Away.
void CheckFrames(std::string_view out) {
  while (!out.empty()) {
    if (out.size() < kyr::mux::kHeaderSize) __builtin_trap();
    std::span<const uint8_t, kyr::mux::kHeaderSize> raw(
        reinterpret_cast<const uint8_t*>(out.data()), kyr::mux::kHeaderSize);
    kyr::Result<kyr::mux::FrameHeader> h = kyr::mux::DecodeHeader(raw);
    if (!h.ok()) __builtin_trap();
    out.remove_prefix(kyr::mux::kHeaderSize);
    if (h->type == FrameType::kData) {
      if (out.size() < h->length) __builtin_trap();
      out.remove_prefix(h->length);
    }
    if (h->type == FrameType::kGoAway && !out.empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  kyr::mux::Config config;
  config.enable_keepalive = false;
  kyr::Result<std::unique_ptr<kyr::mux::Session>> created =
      kyr::mux::Session::Create(kyr::mux::Side::kServer, fds[0], config);
  if (!created.ok()) __builtin_trap();
  std::unique_ptr<kyr::mux::Session> session = std::move(created).value();
  std::thread acceptor(AcceptAndEcho, std::ref(*session));
  std::string output =
      Exchange(fds[1], std::string_view(reinterpret_cast<const char*>(data), size));
  acceptor.join();
  session.reset();
  ::close(fds[1]);
  CheckFrames(output);
  return 0;
}
