// Test helper: a client and a server session joined by a socket pair.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <stdexcept>

#include "mux/session.h"

namespace kyr::mux::testing {

struct SessionPair {
  explicit SessionPair(const Config& config = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    auto c = Session::Create(Side::kClient, fds[0], config);
    auto s = Session::Create(Side::kServer, fds[1], config);
    if (!c.ok() || !s.ok()) throw std::runtime_error("session set-up failed");
    client = std::move(c).value();
    server = std::move(s).value();
  }

  std::unique_ptr<Session> client;
  std::unique_ptr<Session> server;
};

}  // namespace kyr::mux::testing
