#include "plugin/frontend.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>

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

}  // namespace

Result<std::unique_ptr<Frontend>> OpenFrontend(bool multiplex, FrameworkLogger&) {
  Result<std::string> path = ReserveSocketPath(SocketDirectory());
  if (!path.ok()) return path.error();
  if (Status s = CheckSocketPath(*path); !s.ok()) return s.error();
  std::optional<gid_t> gid;
  if (const char* group = std::getenv("PLUGIN_UNIX_SOCKET_GROUP"); group && *group) {
    Result<gid_t> id = LookupGroup(group);
    if (!id.ok()) return id.error();
    gid = *id;
  }
  if (multiplex) return Error("multiplexed connections are not available yet");
  return std::unique_ptr<Frontend>(std::make_unique<DirectFrontend>(*path, gid));
}

}  // namespace kyr
