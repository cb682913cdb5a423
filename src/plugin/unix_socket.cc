/*
 * Unix domain socket helpers for plugin connections: choosing a socket directory and an unused
 * path, resolving a group and opening the socket to it, and listening, accepting and dialing.
 * Every path goes through SocketAddress before any socket call, so a path too long for sockaddr_un
 * fails with a readable error. UnixListener owns the listening descriptor and its path; Close
 * removes the socket file, while Shutdown only shuts the descriptor down.
 */
#include "plugin/unix_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <random>
#include <vector>

#include "utils/strings.h"

namespace kyr {
namespace {

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus a terminating NUL, which the zeroed addr supplies, so a path
  // of sizeof sun_path bytes or more is refused, as is an empty one.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error("socket path " + Quote(path) + " does not fit a Unix socket address (at most " +
                 std::to_string(sizeof addr.sun_path - 1) + " bytes)");
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

std::string SocketDirectory() {
  // PLUGIN_UNIX_SOCKET_DIR wins over TMPDIR; a variable that is set but empty counts as unset.
  for (const char* var : {"PLUGIN_UNIX_SOCKET_DIR", "TMPDIR"}) {
    std::string dir = Getenv(var);
    if (!dir.empty()) return dir;
  }
  return "/tmp";
}

Result<std::string> ReserveSocketPath(const std::string& dir) {
  std::random_device random;
  // Tries up to 10000 random names; only EEXIST moves on to the next, and any other open error
  // returns at once.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath({dir, "plugin" + std::to_string(random())});
    // O_EXCL makes open fail when the name exists, so a path is returned only if this call created
    // the file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error::FromErrno("open " + path, errno);
    ::close(fd);
    // The placeholder is removed so that bind, which fails on an existing file, can create the
    // socket at this path.
    if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove " + path, errno);
    return path;
  }
  return Error("open " + JoinPath({dir, "plugin*"}) + ": too many names in use");
}

Result<gid_t> LookupGroup(std::string_view group) {
  uint32_t id = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), id);
  // A group given wholly as digits is used as the gid without lookup; an empty string or text such
  // as "12a" goes to the name lookup.
  if (!group.empty() && ec == std::errc() && end == group.data() + group.size()) return id;

  std::string name(group);
  std::vector<char> buf(16384);
  struct group entry {};
  struct group* found = nullptr;
  int err;
  // getgrnam_r returns ERANGE when buf is too small; the buffer grows fourfold, 16384 to 65536 to
  // 262144 to 1048576 bytes, and an ERANGE at 1048576 ends the loop as an error.
  while ((err = ::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 4);
  }
  if (err != 0) {
    return Error::Wrap("failed to find gid from " + Quote(group),
                       Error::FromErrno("lookup group " + name, err));
  }
  // A zero return with found still null means no such group exists.
  if (found == nullptr) {
    return Error::Wrap("failed to find gid from " + Quote(group),
                       Error("group: unknown group " + name));
  }
  return found->gr_gid;
}

Status SetSocketGroup(const std::string& path, gid_t gid) {
  // An owner of -1 leaves the owner unchanged; mode 0660 then gives the group the read and write
  // access that connecting needs.
  if (::chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Error::FromErrno("chown " + path, errno);
  }
  if (::chmod(path.c_str(), 0660) != 0) return Error::FromErrno("chmod " + path, errno);
  return Status();
}

Status CheckSocketPath(const std::string& path) { return SocketAddress(path).status(); }

Result<UnixListener> UnixListener::Listen(const std::string& path) {
  Result<sockaddr_un> addr = SocketAddress(path);
  if (!addr.ok()) return Error::Wrap("listen unix " + path, addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("listen unix " + path + ": socket", errno);
  // bind creates the socket file; if listen then fails, the file is removed again.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    return Error::FromErrno("listen unix " + path + ": bind", errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is saved before unlink, which may overwrite it.
    int err = errno;
    ::unlink(path.c_str());
    return Error::FromErrno("listen unix " + path + ": listen", err);
  }
  return UnixListener(std::move(fd), path);
}

Result<UniqueFd> UnixListener::Accept(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  do {
    // After EINTR, poll restarts with the full timeout again.
    n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Error::FromErrno("accept unix " + path_ + ": poll", errno);
  if (n == 0) {
    return Error("accept unix " + path_ + ": no connection within " +
                 std::to_string(timeout.count()) + " ms");
  }
  // poll reported the listener readable, so the plain Accept below takes the queued connection.
  return Accept();
}

Result<UniqueFd> UnixListener::Accept() {
  int fd;
  do {
    // No peer address is wanted; SOCK_CLOEXEC keeps the new descriptor out of programs started
    // through exec.
    fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("accept unix " + path_, errno);
  return UniqueFd(fd);
}

void UnixListener::Shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void UnixListener::Close() {
  if (!fd_.valid()) return;
  // A second Close finds fd_ invalid and returns early, so the path is unlinked only once.
  fd_.Reset();
  ::unlink(path_.c_str());
}

Result<UniqueFd> DialUnix(const std::string& path) {
  Result<sockaddr_un> addr = SocketAddress(path);
  if (!addr.ok()) return Error::Wrap("dial unix " + path, addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("dial unix " + path + ": socket", errno);
  // A missing socket file or a refused connection shows up as connect's errno.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0)
    return Error::FromErrno("dial unix " + path + ": connect", errno);
  return fd;
}

}  // namespace kyr
