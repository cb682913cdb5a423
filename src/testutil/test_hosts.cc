/*
 * Locates and checks the two test sshd hosts. It finds the state file, parses its "export
 * NAME='value'" lines into a map, and builds a TestHosts from the KYR_TEST_ entries. It then
 * proves that each host's port accepts a TCP connection. RequireTestHosts caches the result for
 * the whole process and rewrites any failure into one instruction to start the hosts.
 */
#include "testutil/test_hosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "utils/strings.h"

namespace kyr::testing {
namespace {

std::string StateFile() {
  // An empty KYR_TEST_HOSTS_DIR counts as unset.
  const char* dir = std::getenv("KYR_TEST_HOSTS_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp/kyr-test-hosts") + "/hosts.env";
}

// The value of one "export NAME='value'" line: a single-quoted shell word in which a single
// quote is written as '\''.
std::string Unquote(const std::string& word) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == '\\' && !quoted && i + 1 < word.size()) {
      out += word[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> ReadExports(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::string> vars;
  std::string line;
  while (std::getline(file, line)) {
    const std::string prefix = "export ";
    size_t eq = line.find('=');
    // Skips lines that do not start with "export " or lack '='. The name runs up to the first '=',
    // and a repeated name keeps its last value.
    if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
    vars[line.substr(prefix.size(), eq - prefix.size())] = Unquote(line.substr(eq + 1));
  }
  return vars;
}

// Makes one blocking IPv4 connect. It returns false when the host is not a dotted IPv4 literal or
// nothing listens, and the socket is closed either way.
bool AcceptsConnections(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TestHosts Load() {
  const std::string path = StateFile();
  std::map<std::string, std::string> vars = ReadExports(path);
  auto get = [&](const std::string& name) {
    auto it = vars.find("KYR_TEST_" + name);
    if (it == vars.end()) throw std::runtime_error(path + " lacks KYR_TEST_" + name);
    return it->second;
  };
  TestHosts hosts;
  // Fills src with the SRC_ entries, then dst with the DST_ entries. The four account variables
  // have no prefix and are shared by both hosts.
  for (auto [host, prefix] : {std::pair{&hosts.src, "SRC_"}, std::pair{&hosts.dst, "DST_"}}) {
    host->host = get(std::string(prefix) + "HOST");
    // std::stoi throws on a port that is not a number; RequireTestHosts turns that into its own
    // error.
    host->port = std::stoi(get(std::string(prefix) + "PORT"));
    host->data_dir = get(std::string(prefix) + "DATA");
    host->key_user = get("KEY_USER");
    host->key_path = get("KEY_PATH");
    host->password_user = get("PASSWORD_USER");
    host->password = get("PASSWORD");
    if (!AcceptsConnections(host->host, host->port)) {
      throw std::runtime_error("test host " + host->host + ":" + std::to_string(host->port) +
                               " does not accept connections");
    }
  }
  return hosts;
}

}  // namespace

const TestHosts& RequireTestHosts() {
  static std::mutex mu;
  static TestHosts* hosts = nullptr;  // Guarded by mu. Loaded once, never freed.
  // The lock is held during the load, so concurrent first callers wait and only one of them loads.
  std::lock_guard<std::mutex> lock(mu);
  if (hosts == nullptr) {
    try {
      hosts = new TestHosts(Load());
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("test hosts are not running (") + e.what() +
                               "): run scripts/test-hosts start");
    }
  }
  return *hosts;
}

std::pair<std::string, std::string> HostDirsFor(const TestHosts& hosts, const std::string& work) {
  // The base name of the cleaned work path is unique per test, since each test has its own work
  // directory.
  const std::string unique = BaseName(CleanPath(work));
  return {hosts.src.data_dir + "/" + unique, hosts.dst.data_dir + "/" + unique};
}

}  // namespace kyr::testing
