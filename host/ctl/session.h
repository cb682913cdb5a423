// One run of the plugin for one command: the work directory locked, the stand-in host API
// started when no real one is given, the plugin's configuration written, the plugin launched
// through the host-side launcher, and all of it stopped again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/api_server/api_server.h"
#include "host/ctl/console.h"
#include "host/ctl/workdir.h"
#include "host/plugin_client/launcher.h"
#include "shared/interface.h"

namespace kyr::ctl {

// The program's exit statuses, which scripts may rely on.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,         // The task failed or was cancelled, or the plugin refused the request.
  kExitUsage = 2,          // A usage error or bad input.
  kExitBusy = 3,           // Another kyr-rsyncctl serves the work directory.
  kExitPlugin = 4,         // The plugin or the stand-in host API failed to start or was lost.
  kExitInterrupted = 130,  // Ctrl-C.
};

struct SessionOptions {
  std::string work_dir;  // Absolute.
  std::string plugin;    // The plugin program.
  // The host application's API. Empty: the stand-in is started on 127.0.0.1 with `hosts`.
  std::string api;
  // The client certificate and key (PEM texts) for a real API over HTTPS; empty for none.
  std::string api_cert_pem;
  std::string api_key_pem;
  uint64_t work_host_id = 1;
  // Where the stand-in runs the commands of each host id; the work host is added as this
  // machine.
  std::map<uint64_t, HostEndpoint> hosts;
  bool mtls = true;
  bool multiplex = false;
  bool verbose = false;  // Show the plugin's own log lines and output on standard error.
};

// The plugin program installed beside this one.
std::string DefaultPluginPath();

// The exit status and the text for a failed call to the plugin: the task service's refusal
// ("rpc error: code = Unknown desc = task not found") is kExitFailed with the service's own
// text; any other failure means the plugin cannot be reached any more: kExitPlugin.
std::pair<ExitCode, std::string> CallFailure(const Error& error);

// Thread-safety: rsync() is for the owner; Stop() may be called from any thread, also while the
// owner is in a call (which then fails).
class Session {
 public:
  // Locks the work directory (creating it, owner-only, when missing), starts the stand-in
  // host API when no API is given, writes the plugin's configuration file (owner-only) and
  // launches the plugin with mutual TLS unless turned off. On failure *code says why:
  // kExitBusy, kExitPlugin, or kExitFailed for a work directory that cannot be used. From
  // then on, the Ctrl-C that leaves at once (see Interrupts) stops the plugin first.
  static Result<std::unique_ptr<Session>> Open(const SessionOptions& options, Console& console,
                                               ExitCode* code);
  ~Session();  // Stops.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Rsync& rsync() { return *rsync_; }
  const std::string& work_dir() const { return options_.work_dir; }

  // Stops the plugin as a host does, then the stand-in, and releases the work directory.
  // Later calls do nothing.
  void Stop();

 private:
  Session(SessionOptions options, Console& console);
  // The Ctrl-C that leaves at once: says so, silences the console and stops.
  void Leave();
  Status StartHostApi();
  Result<std::string> WriteConfig() const;
  Status Launch(const std::string& config_path);

  // Constant after Open.
  const SessionOptions options_;
  Console& console_;
  std::unique_ptr<WorkDirLock> lock_;
  std::unique_ptr<HostApiServer> stand_in_;
  std::string api_url_;
  std::unique_ptr<host::PluginClient> plugin_;
  std::unique_ptr<Rsync> rsync_;

  std::mutex stop_mu_;
  bool stopped_ = false;  // Guarded by stop_mu_.
};

}  // namespace kyr::ctl
