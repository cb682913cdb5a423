#include "host/harness/private_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace kyr::host {
namespace {

constexpr const char* kAddress = "127.0.0.1";

// A port that nothing listens on right now.
Result<int> FreePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  // The zero-initialized port makes bind pick any free port; getsockname then reads which one it
  // chose. The socket is closed on return.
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
  // The connect succeeds only once sshd is listening. The probe socket closes at once.
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string KnownHostsEntry(int port) {
  return "[" + std::string(kAddress) + "]:" + std::to_string(port);
}

// Host keys of earlier private sshds on the same port would make ssh refuse this one.
void ForgetHostKey(int port) {
  // The exit status is ignored: there may be no entry to remove.
  testing::RunProcess({"ssh-keygen", "-q", "-R", KnownHostsEntry(port)});
}

// A forced command that passes what a sending rsync writes through a throttle and runs any
// other command as asked.
std::string SlowRsyncScript(const std::string& dir, int kbps) {
  // Every original command is appended to commands.log. Only a command starting with "rsync
  // --server --sender ", the remote side sending data, is piped through the throttle, at kbps*1024
  // bytes per second (64 gives 65536). All other commands run unchanged.
  return "#!/bin/sh\necho \"$SSH_ORIGINAL_COMMAND\" >>" + dir +
         "/commands.log\ncase \"$SSH_ORIGINAL_COMMAND\" in\n"
         "  \"rsync --server --sender \"*) exec sh -c \"$SSH_ORIGINAL_COMMAND | python3 " +
         dir + "/throttle.py " + std::to_string(kbps * 1024) +
         "\" ;;\n"
         "  *) exec sh -c \"$SSH_ORIGINAL_COMMAND\" ;;\nesac\n";
}

// Copies standard input to standard output at no more than argv[1] bytes per second.
constexpr const char* kThrottle = R"(import os, sys, time
rate = int(sys.argv[1])
start, sent = time.monotonic(), 0
while True:
    data = os.read(0, 65536)
    if not data:
        break
    sent += len(data)
    while data:
        data = data[os.write(1, data):]
    ahead = sent / rate - (time.monotonic() - start)
    if ahead > 0:
        time.sleep(ahead)
)";

std::string Config(const std::string& dir, int port) {
  const testing::TestHost& shared = testing::RequireTestHosts().src;
  // MaxStartups and MaxSessions are raised so that many parallel rsync and ssh sessions from the
  // plugin are not refused.
  return "Port " + std::to_string(port) + "\nListenAddress " + kAddress + "\nHostKey " + dir +
         "/host_key\nPidFile none\nUsePAM no\nPubkeyAuthentication yes\n"
         "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPermitRootLogin no\n"
         "AllowUsers " +
         shared.key_user + " " + shared.password_user +
         "\nAuthorizedKeysFile .ssh/authorized_keys\nStrictModes yes\nMaxStartups 64:30:128\n"
         "MaxSessions 64\nUseDNS no\nPrintMotd no\nPrintLastLog no\n";
}

}  // namespace

PrivateSshd::PrivateSshd(std::string dir, int port) : dir_(std::move(dir)), port_(port) {}

Result<std::unique_ptr<PrivateSshd>> PrivateSshd::Start(const std::string& dir, int rsync_kbps) {
  testing::ProcessResult key =
      testing::RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
  if (key.exit_code != 0) return Error("ssh-keygen: " + key.err);
  Result<int> port = FreePort();
  if (!port.ok()) return port.error();
  std::string config = Config(dir, *port);
  if (rsync_kbps > 0) {
    // The accounts must reach the script.
    testing::WriteTextFile(dir + "/slow-rsync", SlowRsyncScript(dir, rsync_kbps));
    testing::WriteTextFile(dir + "/throttle.py", kThrottle);
    if (::chmod(dir.c_str(), 0755) != 0 || ::chmod((dir + "/slow-rsync").c_str(), 0755) != 0 ||
        ::chmod((dir + "/throttle.py").c_str(), 0644) != 0) {
      return Error::FromErrno("chmod " + dir, errno);
    }
    config += "ForceCommand " + dir + "/slow-rsync\n";
  }
  testing::WriteTextFile(dir + "/sshd_config", config);
  std::unique_ptr<PrivateSshd> sshd(new PrivateSshd(dir, *port));
  // This runs before the first Listen, so a client's known_hosts entry from an earlier sshd on
  // this port cannot make ssh reject the new key.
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
  // "-D" keeps sshd in the foreground, so the child process is the listener itself and can be
  // killed and waited for. "-e" sends its log to stderr, which goes to the file.
  o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"};
  o.stdout_to = Redirect::ToFd(log.get());
  o.stderr_to = Redirect::ToFd(log.get());
  Result<Subprocess> child = Subprocess::Start(o);
  if (!child.ok()) return child.error();
  listener_.emplace(std::move(child).value());
  // Listen returns only once connections are accepted, giving up after 20 seconds.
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
  // Stopping twice is harmless, so the destructor can call Stop after a test already has.
  if (!listener_) return;
  // The listener is frozen first, so that no new session appears while they are collected.
  // Sessions run in sessions of their own: they are found as the listener's descendants.
  ::kill(listener_->pid(), SIGSTOP);
  for (const auto& [pid, comm] : testing::DescendantProcesses(listener_->pid())) {
    ::kill(pid, SIGKILL);
  }
  // The listener is killed only after its sessions, and Wait reaps it so that no zombie keeps the
  // pid.
  listener_->Kill();
  (void)listener_->Wait();
  listener_.reset();
}

testing::TestHost PrivateSshd::As(const testing::TestHost& model) const {
  // Accounts and credentials come from the model; only the address and port are replaced.
  testing::TestHost host = model;
  host.host = kAddress;
  host.port = port_;
  return host;
}

}  // namespace kyr::host
