// Starts the plugin the way its host application does, and stops it the same way.
//
// Launch starts the program with this process's environment plus the cookie, the port range,
// the offered protocol versions and, when asked for, a client certificate for automatic mutual
// TLS and multiplexing; reads and checks the handshake line (within a minute; later lines on
// standard output are read and dropped); connects over the Unix socket (TLS verifying the
// plugin's certificate for the name "localhost"; message size limits raised to the largest
// 32-bit value); opens the broker stream and keeps it open; and streams the plugin's captured
// output. Stop closes the broker, calls Shutdown, closes the connection, waits 2 seconds for the
// process to exit and then kills it.
#pragma once

#include <grpcpp/channel.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/plugin_client/handshake.h"
#include "plugin/grpc_stdio.pb.h"
#include "shared/grpc/rsync.h"
#include "utils/subprocess.h"

namespace kyr::host {

// The cookie this build of host and plugin agree on.
std::string_view PluginCookie();

struct LaunchOptions {
  // The plugin program and its arguments.
  std::vector<std::string> argv;
  // Variables set on top of this process's environment (they win over the launcher's own),
  // and variables removed from it.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset_env;
  std::string cookie_key = "PLUGIN_MAGIC";
  std::string cookie_value{PluginCookie()};
  std::vector<int> versions = {1};
  // Automatic mutual TLS: the host makes its own certificate and passes it in
  // PLUGIN_CLIENT_CERT.
  bool auto_mtls = false;
  // PLUGIN_MULTIPLEX_GRPC=true, and the connection is multiplexed.
  bool multiplex = false;
  std::chrono::milliseconds handshake_timeout = std::chrono::minutes(1);
  // How long the connection may take to come up after the handshake line.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Each chunk of the plugin's captured output. Default: written to this process's standard
  // output or error. Called on a thread of the launcher.
  std::function<void(plugin::StdioData::Channel, std::string_view)> on_stdio;
  // Each line of the plugin's standard error, without the line feed. Default: shown on this
  // process's standard error (FormatPluginLogLine). Called on a thread of the launcher.
  std::function<void(std::string_view)> on_stderr_line;
};

// A running plugin and the host's connection to it.
//
// Thread-safety: channel() and Dispense() may be used from any thread while the plugin runs;
// Stop() is for the owner.
class PluginClient {
 public:
  // Starts the plugin and connects to it. Fails when the program cannot be started, the
  // handshake line is missing or wrong, or the connection cannot be made; the process is then
  // killed and the error says what its standard error showed last.
  static Result<std::unique_ptr<PluginClient>> Launch(LaunchOptions options);

  // Stops the plugin with Stop() when it still runs.
  ~PluginClient();
  PluginClient(const PluginClient&) = delete;
  PluginClient& operator=(const PluginClient&) = delete;

  const HandshakeInfo& handshake() const { return handshake_; }
  pid_t pid() const { return pid_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }

  // A client of the interface T of the plugin called name in the host's plugin set.
  template <typename T>
  Result<std::unique_ptr<T>> Dispense(std::string_view name = kRsyncPluginName) const {
    auto it = HostPluginSet().find(std::string(name));
    if (it == HostPluginSet().end()) return Error("unknown plugin type: " + std::string(name));
    auto* factory = dynamic_cast<const GRPCClientFactory<T>*>(it->second.get());
    if (factory == nullptr) return Error("plugin " + std::string(name) + " has no such client");
    return factory->GRPCClient(channel_);
  }

  // Stops the plugin as a host does and returns how the process ended. Later calls return the
  // same status.
  Result<ExitStatus> Stop();

 private:
  class Impl;
  explicit PluginClient(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  HandshakeInfo handshake_;
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace kyr::host
