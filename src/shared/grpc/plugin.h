// Plugin objects as the serving frame and the host side see them.
//
// A plugin set maps a plugin's name to its plugin object. The serving frame asks every entry to
// register its gRPC services; a host asks an entry for a client of the plugin's interface on an
// established connection. In gRPC mode the name never travels over the wire: host and plugin
// each hold a set with the same names.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "utils/error.h"

namespace kyr {

class GRPCBroker;

// Any plugin object. A plugin that cannot serve gRPC is only this.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

// A plugin object that serves its interface over gRPC.
class GRPCPlugin : public Plugin {
 public:
  // Registers the plugin's services on the server being built. The registered services must
  // outlive the server; the plugin object owns them.
  virtual Status GRPCServer(GRPCBroker* broker, grpc::ServerBuilder& server) = 0;
};

// A plugin object that hands a host a client of Interface on an established connection.
template <typename Interface>
class GRPCClientFactory {
 public:
  virtual ~GRPCClientFactory() = default;
  virtual std::unique_ptr<Interface> GRPCClient(std::shared_ptr<grpc::Channel> conn) const = 0;
};

using PluginSet = std::unordered_map<std::string, std::shared_ptr<Plugin>>;

}  // namespace kyr
