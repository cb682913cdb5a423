// The two sshd test hosts started by scripts/test-hosts, for tests of real transfers.
#pragma once

#include <string>
#include <utility>

namespace kyr::testing {

// One test host. Both accounts exist on both hosts.
struct TestHost {
  std::string host;      // Loopback address of its own, e.g. 127.0.0.2.
  int port = 0;          // Its sshd port.
  std::string key_user;  // Logs in with the private key at key_path.
  std::string key_path;
  std::string password_user;  // Logs in with the password.
  std::string password;
  std::string data_dir;  // Writable by both accounts: a place for test trees.
};

struct TestHosts {
  TestHost src;  // The source host.
  TestHost dst;  // The destination host.
};

// The test hosts, read once per process from the state file that scripts/test-hosts writes
// ($KYR_TEST_HOSTS_DIR/hosts.env, default /tmp/kyr-test-hosts/hosts.env). When the file is
// missing or a host does not accept connections, throws std::runtime_error, which fails the
// calling test with a message that says to run "scripts/test-hosts start". Thread-safe.
const TestHosts& RequireTestHosts();

// A test's own directories on the source and on the destination host: the data directory of
// each joined with the base name of the test's work directory, so that tests running at once
// never share one.
std::pair<std::string, std::string> HostDirsFor(const TestHosts& hosts, const std::string& work);

}  // namespace kyr::testing
