#include "host/harness/private_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testutil/testutil.h"

namespace kyr::host {
namespace {

constexpr const char* kAddress = "127.0.0.1";
constexpr const char* kMarkerName = "KYR_PRIVATE_SSHD";

// A port that nothing listens on right now.
Result<int> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error::FromErrno("bind", errno);
  }
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kAddress, &addr.sin_addr);
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string KnownHostsEntry(int port) {
  return "[" + std::string(kAddress) + "]:" + std::to_string(port);
}

// Host keys of earlier private sshds on the same port would make ssh refuse this one.
void ForgetHostKey(int port) {
  testing::RunProcess({"ssh-keygen", "-q", "-R", KnownHostsEntry(port)});
}

std::string Config(const std::string& dir, int port) {
  const testing::TestHost& shared = testing::RequireTestHosts().src;
  return "Port " + std::to_string(port) + "\nListenAddress " + kAddress + "\nHostKey " + dir +
         "/host_key\nPidFile none\nUsePAM no\nPubkeyAuthentication yes\n"
         "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPermitRootLogin no\n"
         "AllowUsers " +
         shared.key_user + " " + shared.password_user +
         "\nAuthorizedKeysFile .ssh/authorized_keys\nStrictModes yes\nMaxStartups 64:30:128\n"
         "MaxSessions 64\nUseDNS no\nPrintMotd no\nPrintLastLog no\n";
}

}  // namespace

PrivateSshd::PrivateSshd(std::string dir, int port)
    : dir_(std::move(dir)),
      port_(port),
      marker_(std::string(kMarkerName) + "=" + std::to_string(::getpid()) + "-" +
              std::to_string(port)) {}

Result<std::unique_ptr<PrivateSshd>> PrivateSshd::Start(const std::string& dir) {
  testing::ProcessResult key =
      testing::RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
  if (key.exit_code != 0) return Error("ssh-keygen: " + key.err);
  Result<int> port = FreePort();
  if (!port.ok()) return port.error();
  testing::WriteTextFile(dir + "/sshd_config", Config(dir, *port));
  std::unique_ptr<PrivateSshd> sshd(new PrivateSshd(dir, *port));
  ForgetHostKey(*port);
  if (Status s = sshd->Listen(); !s.ok()) return s.error();
  return sshd;
}

PrivateSshd::~PrivateSshd() {
  Stop();
  ForgetHostKey(port_);
}

Status PrivateSshd::Listen() {
  UniqueFd log(
      ::open((dir_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  SubprocessOptions o;
  o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"};
  const size_t eq = marker_.find('=');
  o.env[marker_.substr(0, eq)] = marker_.substr(eq + 1);
  o.stdout_to = Redirect::ToFd(log.get());
  o.stderr_to = Redirect::ToFd(log.get());
  Result<Subprocess> child = Subprocess::Start(o);
  if (!child.ok()) return child.error();
  listener_.emplace(std::move(child).value());
  if (!testing::Eventually([&] { return Accepts(port_); }, std::chrono::seconds(20))) {
    return Error("private sshd does not accept connections; see " + dir_ + "/sshd.log");
  }
  return {};
}

Status PrivateSshd::Restart() {
  Stop();
  return Listen();
}

void PrivateSshd::Stop() {
  if (!listener_) return;
  // Sessions run in sessions of their own, so they are found by the marker the listener
  // passed on to them.
  testing::Eventually([&] {
    std::map<int, std::string> left = testing::ProcessesWithEnv(marker_);
    for (const auto& [pid, comm] : left) ::kill(pid, SIGKILL);
    return left.empty();
  });
  (void)listener_->Wait();
  listener_.reset();
}

testing::TestHost PrivateSshd::As(const testing::TestHost& model) const {
  testing::TestHost host = model;
  host.host = kAddress;
  host.port = port_;
  return host;
}

}  // namespace kyr::host
