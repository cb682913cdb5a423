#include "host/ctl/session.h"

#include <filesystem>

#include "host/ctl/terminal_text.h"
#include "host/plugin_client/log_line.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/strings.h"

namespace kyr::ctl {
namespace {

constexpr std::string_view kUnknownPrefix = "rpc error: code = Unknown desc = ";
constexpr const char* kConfigName = "plugin.config";

// Shows each line of a chunk of the plugin's output on standard error.
void ShowOutput(Console& console, std::string_view chunk) {
  for (std::string_view line : NonBlankLines(chunk)) console.Err(PrintableText(line));
}

}  // namespace

std::string DefaultPluginPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "kyr-rsync";
  return (self.parent_path() / "kyr-rsync").string();
}

std::pair<ExitCode, std::string> CallFailure(const Error& error) {
  const std::string& text = error.message();
  // "rpc error: code = Unknown desc = task not found" gives kExitFailed and "task not found"; any
  // other message gives kExitPlugin with "lost the plugin: " in front.
  if (text.starts_with(kUnknownPrefix)) return {kExitFailed, text.substr(kUnknownPrefix.size())};
  return {kExitPlugin, "lost the plugin: " + text};
}

Session::Session(SessionOptions options, Console& console)
    : options_(std::move(options)), console_(console) {}

Session::~Session() {
  // The leave action holds a raw pointer to this session, so it is cleared before anything is torn
  // down.
  Interrupts::Install().SetLeaveAction(nullptr);
  Stop();
}

Result<std::unique_ptr<Session>> Session::Open(const SessionOptions& options, Console& console,
                                               ExitCode* code) {
  std::unique_ptr<Session> s(new Session(options, console));
  *code = kExitFailed;
  if (Status made = MkdirAll(options.work_dir, 0700); !made.ok()) {
    return Error::Wrap("cannot create the work directory", made.error());
  }
  bool busy = false;
  Result<std::unique_ptr<WorkDirLock>> lock = WorkDirLock::Acquire(options.work_dir, &busy);
  if (!lock.ok()) {
    if (busy) *code = kExitBusy;
    return lock.error();
  }
  // From here an early return destroys s, whose destructor runs Stop, releasing the lock and
  // stopping whatever was already started.
  s->lock_ = std::move(lock).value();
  *code = kExitPlugin;
  if (Status api = s->StartHostApi(); !api.ok()) return api.error();
  // A configuration that cannot be written is a work directory problem, so it reports kExitFailed,
  // not kExitPlugin.
  Result<std::string> config = s->WriteConfig();
  if (!config.ok()) {
    *code = kExitFailed;
    return config.error();
  }
  if (Status launched = s->Launch(*config); !launched.ok()) return launched.error();
  Interrupts::Install().SetLeaveAction([session = s.get()] { session->Leave(); });
  return s;
}

Status Session::StartHostApi() {
  if (!options_.api.empty()) {
    api_url_ = options_.api;
    return Status();
  }
  HostApiServerOptions api;
  api.address = "127.0.0.1";
  api.hosts = options_.hosts;
  // Overrides any entry for the work host id given in hosts.
  api.hosts[options_.work_host_id] = HostEndpoint{};  // This machine.
  Result<std::unique_ptr<HostApiServer>> started = HostApiServer::Start(std::move(api));
  if (!started.ok()) return Error::Wrap("cannot start the stand-in host API", started.error());
  stand_in_ = std::move(started).value();
  api_url_ = stand_in_->url();
  return Status();
}

// The configuration file: base64 of one JSON object. It may hold the host API client's private
// key, so it is owner-only like the work directory.
Result<std::string> Session::WriteConfig() const {
  JsonWriter w;
  w.BeginObject();
  w.StringField("api", api_url_);
  w.BoolField("https", !options_.api_cert_pem.empty());
  w.StringField("cert", options_.api_cert_pem);
  w.StringField("key", options_.api_key_pem);
  w.StringField("work_dir", options_.work_dir);
  w.UintField("work_host", options_.work_host_id);
  w.StringField("app_dir", "");
  w.EndObject();
  const std::string path = JoinPath({options_.work_dir, kConfigName});
  // Written synced with mode 0600 as base64 plus a newline; the returned path goes to the plugin
  // after --config.
  if (Status s = WriteFileSynced(path, Base64Encode(w.text()) + "\n", 0600); !s.ok()) {
    return Error::Wrap("cannot write the plugin's configuration", s.error());
  }
  return path;
}

Status Session::Launch(const std::string& config_path) {
  host::LaunchOptions o;
  o.argv = {options_.plugin, "--config", config_path};
  o.auto_mtls = options_.mtls;
  o.multiplex = options_.multiplex;
  // The callbacks copy the flag and the console pointer, not the Session; without verbose the
  // plugin's log lines and output are dropped.
  const bool verbose = options_.verbose;
  Console* console = &console_;
  o.on_stderr_line = [console, verbose](std::string_view line) {
    if (verbose) console->Err(PrintableText(host::FormatPluginLogLine(line, "kyr-rsync")));
  };
  o.on_stdio = [console, verbose](plugin::StdioData::Channel, std::string_view chunk) {
    if (verbose) ShowOutput(*console, chunk);
  };
  Result<std::unique_ptr<host::PluginClient>> plugin = host::PluginClient::Launch(std::move(o));
  if (!plugin.ok()) return Error::Wrap("the plugin failed to start", plugin.error());
  plugin_ = std::move(plugin).value();
  // If this fails, plugin_ is already set, so the destructor still stops the plugin.
  Result<std::unique_ptr<Rsync>> rsync = plugin_->Dispense<Rsync>();
  if (!rsync.ok()) return Error::Wrap("the plugin failed to start", rsync.error());
  rsync_ = std::move(rsync).value();
  return Status();
}

void Session::Leave() {
  console_.KeepStatus();
  console_.Err("kyr-rsyncctl: interrupted: stopping the plugin and leaving at once");
  console_.Silence();
  Stop();
}

void Session::Stop() {
  std::lock_guard lock(stop_mu_);
  if (stopped_) return;
  stopped_ = true;
  if (plugin_) (void)plugin_->Stop();
  if (stand_in_) stand_in_->Stop();
  lock_.reset();
}

}  // namespace kyr::ctl
