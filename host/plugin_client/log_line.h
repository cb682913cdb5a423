// How the host shows the lines the plugin writes to its standard error.
#pragma once

#include <string>
#include <string_view>

namespace kyr::host {

// One line of the plugin's standard error as a host log line:
// - a framework JSON record becomes "[LEVEL] <name>: message: key=value ..." (keys in byte
//   order; the "@" keys other than level and message are left out);
// - a line that starts with a level tag such as "[INFO]" is kept as it is;
// - anything else is shown as "[DEBUG] <name>: <line>".
std::string FormatPluginLogLine(std::string_view line, std::string_view name);

}  // namespace kyr::host
