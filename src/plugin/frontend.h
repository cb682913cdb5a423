// Where the plugin's gRPC server gets its connections from: straight from the plugin's socket,
// or, when the host multiplexes its connection, from the streams of that one connection.
#pragma once

#include <grpcpp/server.h>

#include <functional>
#include <memory>
#include <string>

#include "plugin/framework_logger.h"
#include "utils/error.h"

namespace kyr {

class Frontend {
 public:
  virtual ~Frontend() = default;

  // The socket path the host connects to (field 4 of the handshake line).
  virtual const std::string& address() const = 0;
  // The address the gRPC server listens on ("unix:<path>").
  virtual std::string GRPCAddress() const = 0;
  // Called once the gRPC server runs. on_failure ends serving with an error; it may be called
  // from any thread.
  virtual Status Start(grpc::Server& server, std::function<void(Error)> on_failure) = 0;
  // Stops taking connections and removes the socket files.
  virtual void Close() = 0;
};

// Picks the socket's place and name in the socket directory and prepares its group
// (PLUGIN_UNIX_SOCKET_GROUP). With multiplex the frontend accepts the host's one connection and
// turns each of its streams into a connection to the gRPC server's private socket.
Result<std::unique_ptr<Frontend>> OpenFrontend(bool multiplex, FrameworkLogger& log);

}  // namespace kyr
