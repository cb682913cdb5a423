// Test helper: a session on one end of a socket pair and a hand-driven peer on the other,
// which writes raw frames and reads back the frames the session sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mux/frame.h"
#include "mux/session.h"

namespace kyr::mux::testing {

// Defaults without keep-alive pings, so that only the frames a test provokes appear.
inline Config QuietConfig() {
  Config c;
  c.enable_keepalive = false;
  return c;
}

struct RawFrame {
  FrameHeader header;
  std::string payload;
};

// The bytes of one frame.
inline std::string FrameBytes(const FrameHeader& h, std::string_view payload = {}) {
  HeaderBytes hb = EncodeHeader(h);
  return std::string(reinterpret_cast<const char*>(hb.data()), hb.size()) + std::string(payload);
}

class RawPeer {
 public:
  // A session of the given side on one end of a fresh socket pair; the peer holds the other.
  explicit RawPeer(Side side, const Config& config = QuietConfig(), int session_sndbuf = 0) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    if (session_sndbuf > 0) {
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &session_sndbuf, sizeof(session_sndbuf));
    }
    fd_ = fds[1];
    auto session = Session::Create(side, fds[0], config);
    if (!session.ok()) throw std::runtime_error(session.error().message());
    session_ = std::move(session).value();
  }
  ~RawPeer() {
    session_.reset();
    ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  Session& session() { return *session_; }
  int fd() const { return fd_; }

  void SendBytes(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("raw peer: send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // A frame without payload; value is the length field.
  void SendControl(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t value) {
    SendBytes(FrameBytes({.type = type, .flags = flags, .stream_id = stream_id, .length = value}));
  }
  void SendData(uint32_t stream_id, uint16_t flags, std::string_view payload) {
    auto length = static_cast<uint32_t>(payload.size());
    SendBytes(FrameBytes(
        {.type = FrameType::kData, .flags = flags, .stream_id = stream_id, .length = length},
        payload));
  }

  // The next frame the session sent. Throws when the connection ends first or nothing arrives
  // for a minute (a hang guard).
  RawFrame Receive() {
    HeaderBytes raw;
    if (!ReadExact(reinterpret_cast<char*>(raw.data()), raw.size())) {
      throw std::runtime_error("raw peer: connection ended");
    }
    auto h = DecodeHeader(raw);
    if (!h.ok()) throw std::runtime_error("raw peer: session sent " + h.error().message());
    RawFrame f{*h, {}};
    if (f.header.type == FrameType::kData) {
      f.payload.resize(f.header.length);
      if (!ReadExact(f.payload.data(), f.payload.size())) {
        throw std::runtime_error("raw peer: connection ended inside a frame");
      }
    }
    return f;
  }
  // The next frame of the given type; frames of other types are skipped.
  RawFrame ReceiveType(FrameType type) {
    for (;;) {
      RawFrame f = Receive();
      if (f.header.type == type) return f;
    }
  }
  // Payload of Data frames for stream_id until n bytes have arrived.
  std::string ReceiveData(uint32_t stream_id, size_t n) {
    std::string got;
    while (got.size() < n) {
      RawFrame f = ReceiveType(FrameType::kData);
      if (f.header.stream_id != stream_id)
        throw std::runtime_error("raw peer: data of other stream");
      got += f.payload;
    }
    return got;
  }
  // True when the session has shut its end down and nothing more arrives.
  bool ReceiveEof() {
    char c;
    return !ReadExact(&c, 1);
  }

 private:
  bool ReadExact(char* dst, size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) throw std::runtime_error("raw peer: nothing arrived");
      ssize_t got = ::read(fd_, dst, n);
      if (got <= 0) return false;
      dst += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  std::unique_ptr<Session> session_;
};

// The message of a failed Status or Result, or "ok".
template <typename T>
std::string ErrorText(const T& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Deterministic pseudo-random bytes.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace kyr::mux::testing
