/*
 * Bridges gRPC to a multiplexed plugin connection. Dial opens one connection to the plugin's
 * socket, runs the client side of a session on it and listens on a socket in a fresh private
 * directory. The constructor starts an accept thread that opens a new session stream for each
 * local connection and splices the two together. Close acts only once and tears down the session,
 * then the listener, the accept thread, the directory and the splices.
 */
#include "host/plugin_client/mux_dialer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kyr::host {
namespace {

// A fresh directory that only this user can enter.
Result<std::string> MakePrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp; mkdtemp rewrites the six X characters in place, which is
  // why it needs a writable buffer.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kyr-host-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Error::FromErrno("mkdtemp " + pattern, errno);
  return std::string(buf.data());
}

}  // namespace

Result<std::unique_ptr<MuxDialer>> MuxDialer::Dial(const std::string& plugin_socket) {
  Result<UniqueFd> conn = DialUnix(plugin_socket);
  if (!conn.ok()) return conn.error();
  Result<std::unique_ptr<mux::Session>> session =
      mux::Session::Create(mux::Side::kClient, conn.value().Release());
  if (!session.ok()) return session.error();
  Result<std::string> dir = MakePrivateDir();
  if (!dir.ok()) return dir.error();
  Result<UnixListener> listener = UnixListener::Listen(*dir + "/s");
  if (!listener.ok()) {
    ::rmdir(dir->c_str());
    return listener.error();
  }
  return std::unique_ptr<MuxDialer>(
      new MuxDialer(std::move(session).value(), std::move(listener).value(), *dir));
}

MuxDialer::MuxDialer(std::unique_ptr<mux::Session> session, UnixListener listener, std::string dir)
    : session_(std::move(session)),
      listener_(std::move(listener)),
      dir_(std::move(dir)),
      local_path_(listener_.path()) {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void MuxDialer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  session_->Close();
  // Shutdown unblocks the pending Accept, so the join can finish before the listener is closed.
  listener_.Shutdown();
  if (acceptor_.joinable()) acceptor_.join();
  listener_.Close();
  ::rmdir(dir_.c_str());
  splices_.Wait();
}

void MuxDialer::AcceptLoop() {
  for (;;) {
    Result<UniqueFd> conn = listener_.Accept();
    if (!conn.ok()) return;
    Result<std::unique_ptr<mux::Stream>> stream = session_->Open();
    // The accepted connection is dropped here, which closes it.
    if (!stream.ok()) continue;  // The session has ended; gRPC sees its connection close.
    splices_.Start(std::move(stream).value(), std::move(conn).value());
  }
}

}  // namespace kyr::host
