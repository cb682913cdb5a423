// The host's side of a multiplexed connection: one connection to the plugin's socket, the
// client side of the session on it, and a private local socket for gRPC whose every connection
// is spliced into a new stream (gRPC C++ cannot run TLS over a descriptor it is handed).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mux/session.h"
#include "plugin/splices.h"
#include "plugin/unix_socket.h"

namespace kyr::host {

// Thread-safety: Close may be called from any thread; the rest is for the owner.
class MuxDialer {
 public:
  // Dials the plugin's socket and starts the session and the local listener.
  static Result<std::unique_ptr<MuxDialer>> Dial(const std::string& plugin_socket);
  ~MuxDialer() { Close(); }

  // The local socket that gRPC should connect to.
  const std::string& local_path() const { return local_path_; }
  // Ends the session, the listener and every splice.
  void Close();

 private:
  MuxDialer(std::unique_ptr<mux::Session> session, UnixListener listener, std::string dir);
  void AcceptLoop();

  const std::unique_ptr<mux::Session> session_;
  UnixListener listener_;
  const std::string dir_;
  const std::string local_path_;
  std::thread acceptor_;

  SpliceSet splices_;

  std::mutex mu_;
  bool closed_ = false;  // Guarded by mu_.
};

}  // namespace kyr::host
