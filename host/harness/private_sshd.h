// A private sshd for tests that stop and restart a host's ssh service: the accounts of the
// shared sshd test hosts (scripts/test-hosts), but a listener of this process's own on
// 127.0.0.1 with a port of its own, so stopping it disturbs nobody else.
//
// Thread-safety: one owner thread.
#pragma once

#include <memory>
#include <string>

#include "testutil/test_hosts.h"
#include "utils/error.h"
#include "utils/subprocess.h"

namespace kyr::host {

class PrivateSshd {
 public:
  // Makes a host key and a configuration in dir (which must outlive the sshd) and starts the
  // listener. Needs root and the test hosts' accounts. With rsync_kbps above 0 every rsync that
  // sends from it sends at most that many KiB per second (a slow host).
  static Result<std::unique_ptr<PrivateSshd>> Start(const std::string& dir, int rsync_kbps = 0);
  // Stops the sshd and forgets its host key in root's known_hosts.
  ~PrivateSshd();
  PrivateSshd(const PrivateSshd&) = delete;
  PrivateSshd& operator=(const PrivateSshd&) = delete;

  // Ends the listener and every session it started: open connections drop, as when the host's
  // ssh service goes away. Returns once none of them runs.
  void Stop();
  // Starts the listener again on the same address and port with the same host key.
  Status Restart();

  // The shared host `model` with this sshd's address and port (same accounts, data directory).
  testing::TestHost As(const testing::TestHost& model) const;
  int port() const { return port_; }

 private:
  PrivateSshd(std::string dir, int port);
  Status Listen();

  const std::string dir_;
  const int port_;
  std::optional<Subprocess> listener_;
};

}  // namespace kyr::host
