// Unix domain sockets of the serving frame and the host side: the socket's place and name, its
// group, listening, accepting and dialing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/subprocess.h"

namespace kyr {

// The directory for the plugin's socket: PLUGIN_UNIX_SOCKET_DIR, else TMPDIR, else "/tmp".
std::string SocketDirectory();

// Picks a name not in use in dir, "plugin" followed by a random unsigned 32-bit number: the
// file is created exclusively (mode 0600, retried on collisions), then closed and removed.
Result<std::string> ReserveSocketPath(const std::string& dir);

// A numeric group id, or else a group name looked up in the group database.
Result<gid_t> LookupGroup(std::string_view group);

// Gives the socket file the group (owner unchanged) and the mode 0660.
Status SetSocketGroup(const std::string& path, gid_t gid);

// Fails when path does not fit into a Unix socket address.
Status CheckSocketPath(const std::string& path);

// A listening Unix stream socket. Closing it removes the socket file. Move-only; Accept may be
// called from one thread at a time.
class UnixListener {
 public:
  // Binds path (which must not exist) and listens.
  static Result<UnixListener> Listen(const std::string& path);

  UnixListener(UnixListener&&) = default;
  UnixListener& operator=(UnixListener&&) = default;
  ~UnixListener() { Close(); }

  const std::string& path() const { return path_; }

  // The next connection, waiting at most timeout for it.
  Result<UniqueFd> Accept(std::chrono::milliseconds timeout);
  // The next connection, waiting as long as it takes or until Shutdown is called.
  Result<UniqueFd> Accept();
  // Makes pending and later Accept calls fail; safe to call from another thread.
  void Shutdown();
  // Closes the socket and removes its file if still present.
  void Close();

 private:
  UnixListener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// A connection to the Unix socket at path.
Result<UniqueFd> DialUnix(const std::string& path);

}  // namespace kyr
