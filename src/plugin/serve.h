// The serving frame: the process-level side of the host handshake. It checks the cookie, opens
// the socket, sets up automatic mutual TLS when the host asks for it, registers the framework
// services and the plugin set's services, prints the handshake line, captures the program's own
// output, and serves until the host calls Shutdown.
#pragma once

#include <grpcpp/server_builder.h>

#include <functional>
#include <memory>

#include "plugin/handshake.h"
#include "shared/grpc/plugin.h"

namespace kyr {

// Creates the builder of the gRPC server; the frame adds only its listener, with TLS
// credentials when mutual TLS is on, and its services.
using GRPCServerFactory = std::function<std::unique_ptr<grpc::ServerBuilder>()>;

// A gRPC server with default settings.
std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer();

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  GRPCServerFactory grpc_server = DefaultGRPCServer;
  // The standard output and error the process received at start: the handshake line and the
  // framework logger write here, also after descriptors 1 and 2 are redirected.
  int out_fd = 1;
  int err_fd = 2;
};

// Serves until the host calls Shutdown, then returns the process exit status: 1 for a refused
// cookie or unavailable capture pipes, 2 for a certificate failure, else 0 (also when the socket
// or the services could not be set up, which is logged and ends before the handshake line).
// Call at most once per process: it takes over descriptors 1 and 2 and the SIGINT action.
int Serve(const ServeConfig& config);

}  // namespace kyr
