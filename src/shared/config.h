// The start-up configuration record, read from the configuration file and copied into the
// task service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/json.h"

namespace kyr {

struct PluginInitConfig {
  std::string API;        // Base URL of the host application's HTTP API.
  bool HTTPS = false;     // Present the client certificate below to the host API.
  std::string Cert;       // PEM text of the client certificate.
  std::string Key;        // PEM text of its private key. Secret: never rendered or logged.
  std::string WorkDir;    // Root of the plugin's data.
  uint64_t WorkHost = 0;  // The host application's id of the machine the plugin runs on.
  std::string AppDir;     // The host application's directory; logged, otherwise unused.
};

// Decodes a JSON object with the keys api, https, cert, key, work_dir, work_host, app_dir
// (matched regardless of letter case; unknown keys ignored; wrong JSON types refused).
Result<PluginInitConfig> DecodePluginInitConfig(std::string_view json_text);

// The record's default text form "{api https cert  work_dir work_host app_dir}". The private
// key is always rendered as an empty text, so the record can be logged as it is.
std::string DefaultText(const PluginInitConfig& cfg);

}  // namespace kyr
