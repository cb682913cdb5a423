// The plugin's start-up steps as plain functions, so tests can drive them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/config.h"
#include "utils/logger.h"

namespace kyr {

inline constexpr std::string_view kVersion = "v0.0.16";

// The standard output and error the process received at start. The handshake line and both
// loggers keep writing here after the program's own output is redirected.
struct StartupStreams {
  int out_fd;
  int err_fd;
};

// The process logger ("rsync", minimum level Info), created once by RunPlugin.
Logger* ProcessLogger();

// Reads, decodes and parses the configuration file. Each failure is logged at Error with the
// step's message and yields nullopt.
std::optional<PluginInitConfig> LoadConfig(const std::string& path, Logger& log);

// The whole start-up; returns the process exit status.
int RunPlugin(const std::vector<std::string>& args, StartupStreams streams);

}  // namespace kyr
