#include "plugin/frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "mux/session.h"
#include "plugin/splices.h"
#include "plugin/unix_socket.h"

namespace kyr {
namespace {

// The gRPC server listens on the plugin's socket itself.
class DirectFrontend final : public Frontend {
 public:
  DirectFrontend(std::string path, std::optional<gid_t> gid) : path_(std::move(path)), gid_(gid) {}
  ~DirectFrontend() override { Close(); }

  const std::string& address() const override { return path_; }
  std::string GRPCAddress() const override { return "unix:" + path_; }

  Status Start(grpc::Server&, std::function<void(Error)>) override {
    if (!gid_) return Status();
    return SetSocketGroup(path_, *gid_);
  }

  void Close() override { ::unlink(path_.c_str()); }

 private:
  const std::string path_;
  const std::optional<gid_t> gid_;
};

// How long the host has to connect when it multiplexes.
constexpr auto kInitialConnectionWait = std::chrono::seconds(5);

// The host connects once and opens a stream per gRPC connection. The gRPC server listens on a
// private socket in a directory only this user can enter, with the same credentials, and each
// stream is spliced into a fresh connection to it, so TLS runs end to end inside the stream.
class MuxFrontend final : public Frontend {
 public:
  MuxFrontend(UnixListener listener, std::string private_dir, FrameworkLogger& log)
      : listener_(std::move(listener)),
        private_dir_(std::move(private_dir)),
        private_path_(private_dir_ + "/s"),
        log_(log) {}
  ~MuxFrontend() override { Close(); }

  const std::string& address() const override { return listener_.path(); }
  std::string GRPCAddress() const override { return "unix:" + private_path_; }

  Status Start(grpc::Server&, std::function<void(Error)> on_failure) override {
    acceptor_ = std::thread([this, on_failure = std::move(on_failure)] {
      Status s = ServeSession();
      if (!s.ok()) on_failure(s.error());
    });
    return Status();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      if (session_) session_->Close();
    }
    listener_.Shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    listener_.Close();
    ::unlink(private_path_.c_str());
    ::rmdir(private_dir_.c_str());
    splices_.Wait();
  }

 private:
  // Accepts the host's connection and splices its streams until the session ends. Returns an
  // error unless the frontend was closed.
  Status ServeSession() {
    log_.Debug("accepting initial connection", "addr", listener_.path());
    Result<UniqueFd> conn = listener_.Accept(kInitialConnectionWait);
    if (!conn.ok()) return Closed() ? Status() : Status(conn.error());
    log_.Debug("initial server connection accepted", "addr", listener_.path());
    Result<std::unique_ptr<mux::Session>> session =
        mux::Session::Create(mux::Side::kServer, conn.value().Release());
    if (!session.ok()) return session.error();
    {
      std::lock_guard lock(mu_);
      session_ = std::move(session).value();
      if (closed_) session_->Close();
    }
    for (;;) {
      Result<std::unique_ptr<mux::Stream>> stream = session_->Accept();
      if (!stream.ok()) return Closed() ? Status() : Status(stream.error());
      log_.Debug("sending conn to default listener");
      SpliceToServer(std::move(stream).value());
    }
  }

  void SpliceToServer(std::unique_ptr<mux::Stream> stream) {
    Result<UniqueFd> conn = DialUnix(private_path_);
    if (!conn.ok()) {
      log_.Warn("cannot reach the gRPC server", "error", conn.error());
      stream->Reset();
      return;
    }
    splices_.Start(std::move(stream), std::move(conn).value());
  }

  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  UnixListener listener_;
  const std::string private_dir_;
  const std::string private_path_;
  FrameworkLogger& log_;
  std::thread acceptor_;

  SpliceSet splices_;

  std::mutex mu_;
  std::unique_ptr<mux::Session> session_;  // Guarded by mu_ (set once, then used unlocked).
  bool closed_ = false;                    // Guarded by mu_.
};

Result<std::unique_ptr<Frontend>> OpenMuxFrontend(const std::string& path, std::optional<gid_t> gid,
                                                  FrameworkLogger& log) {
  // Beside the socket, under a name that only a directory we create ourselves can have.
  std::string private_dir = path + "-grpc";
  if (Status s = CheckSocketPath(private_dir + "/s"); !s.ok()) return s.error();
  Result<UnixListener> listener = UnixListener::Listen(path);
  if (!listener.ok()) return listener.error();
  if (gid) {
    if (Status s = SetSocketGroup(path, *gid); !s.ok()) return s.error();
  }
  if (::mkdir(private_dir.c_str(), 0700) != 0) {
    return Error::FromErrno("mkdir " + private_dir, errno);
  }
  return std::unique_ptr<Frontend>(
      std::make_unique<MuxFrontend>(std::move(listener).value(), private_dir, log));
}

}  // namespace

Result<std::unique_ptr<Frontend>> OpenFrontend(bool multiplex, FrameworkLogger& log) {
  Result<std::string> path = ReserveSocketPath(SocketDirectory());
  if (!path.ok()) return path.error();
  if (Status s = CheckSocketPath(*path); !s.ok()) return s.error();
  std::optional<gid_t> gid;
  if (const char* group = std::getenv("PLUGIN_UNIX_SOCKET_GROUP"); group && *group) {
    Result<gid_t> id = LookupGroup(group);
    if (!id.ok()) return id.error();
    gid = *id;
  }
  if (multiplex) return OpenMuxFrontend(*path, gid, log);
  return std::unique_ptr<Frontend>(std::make_unique<DirectFrontend>(*path, gid));
}

}  // namespace kyr
