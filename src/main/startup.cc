#include "main/startup.h"

#include "plugin/serve.h"
#include "server/rsync_server.h"
#include "shared/grpc/rsync.h"
#include "utils/base64.h"
#include "utils/flags.h"
#include "utils/fs.h"
#include "utils/subprocess.h"

namespace kyr {
namespace {

Logger* g_logger = nullptr;

}  // namespace

Logger* ProcessLogger() { return g_logger; }

std::optional<PluginInitConfig> LoadConfig(const std::string& path, Logger& log) {
  Result<std::string> content = ReadFile(path);
  if (!content.ok()) {
    log.Error("failed to read config file", "error", content.error());
    return std::nullopt;
  }
  Result<std::string> decoded = Base64Decode(*content);
  if (!decoded.ok()) {
    log.Error("failed to decode config base64", "error", decoded.error());
    return std::nullopt;
  }
  Result<PluginInitConfig> cfg = DecodePluginInitConfig(*decoded);
  if (!cfg.ok()) {
    log.Error("failed to unmarshal json config", "error", cfg.error());
    return std::nullopt;
  }
  return std::move(cfg).value();
}

int RunPlugin(const std::vector<std::string>& args, StartupStreams streams) {
  // 1. Options.
  bool version = false;
  std::string config_path;
  FlagSet flags(args.empty() ? "kyr-rsync" : args[0]);
  flags.Bool("version", &version, "Show plugin version");
  flags.String("config", &config_path, "Path to plugin config file");
  switch (
      flags.Parse(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()))) {
    case FlagSet::Outcome::kHelp:
      (void)WriteAll(streams.err_fd, flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      (void)WriteAll(streams.err_fd, flags.error() + "\n" + flags.Usage());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  // 2. Version.
  if (version) {
    (void)WriteAll(streams.out_fd, std::string(kVersion) + "\n");
    return 0;
  }
  // 3-4. The process logger.
  static Logger logger("rsync", streams.err_fd, LogLevel::kInfo);
  g_logger = &logger;
  logger.Info("plugin started");
  // 5-8. Configuration.
  if (config_path.empty()) {
    logger.Error("missing --config argument");
    return 1;
  }
  std::optional<PluginInitConfig> cfg = LoadConfig(config_path, logger);
  if (!cfg) return 1;
  // 9. The key never reaches the log: the record's text form leaves it out.
  logger.Info("plugin received config", "config", *cfg);
  // 10. The task service, shared by every call for the life of the process.
  static RsyncServer service;
  if (Status s = service.Initialize(*cfg, &logger); !s.ok()) {
    logger.Error("failed to initialize rsync", "error", s.error());
    return 1;
  }
  // 11. Serve until the host stops the plugin.
  ServeConfig serve;
  serve.handshake = {1, "PLUGIN_MAGIC", KYR_PLUGIN_COOKIE};
  serve.plugins = {{std::string(kRsyncPluginName), std::make_shared<RsyncPlugin>(&service)}};
  serve.out_fd = streams.out_fd;
  serve.err_fd = streams.err_fd;
  int status = Serve(serve);
  // Runs still in progress end with the process; nothing they started may outlive it.
  KillAllChildProcessGroups();
  return status;
}

}  // namespace kyr
