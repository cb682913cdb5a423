/*
 * Turns one line of the plugin's standard error into a host log line: level-tagged lines pass
 * through unchanged, JSON records with @message are rebuilt, and anything else becomes a DEBUG
 * line.
 */
#include "host/plugin_client/log_line.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace kyr::host {
namespace {

constexpr std::string_view kLevelTags[] = {"[TRACE]", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]"};

std::string ValueText(const nlohmann::json& v) {
  // Strings lose their JSON quotes; other values print as JSON, so a count of 2 shows as 2.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::string FormatPluginLogLine(std::string_view line, std::string_view name) {
  for (std::string_view tag : kLevelTags) {
    if (line.starts_with(tag)) return std::string(line);
  }
  // Invalid JSON yields a discarded value rather than an exception; it is not an object, so it
  // falls to the DEBUG line.
  nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object() || !record.contains("@message")) {
    return "[DEBUG] " + std::string(name) + ": " + std::string(line);
  }
  // A missing level becomes INFO, and "debug" becomes "DEBUG".
  std::string level = record.contains("@level") ? ValueText(record["@level"]) : "info";
  std::transform(level.begin(), level.end(), level.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string out = "[" + level + "] " + std::string(name) + ": " + ValueText(record["@message"]);
  bool first = true;
  for (const auto& [key, value] : record.items()) {  // nlohmann::json keeps keys sorted.
    if (key.starts_with("@")) continue;
    out += first ? ": " : " ";
    first = false;
    out += key + "=" + ValueText(value);
  }
  return out;
}

}  // namespace kyr::host
