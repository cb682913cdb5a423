// The pieces of the host handshake: the cookie, the protocol version, the boolean texts of the
// host's variables and the handshake line.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kyr {

// What plugin and host agree on before they talk.
struct HandshakeConfig {
  int protocol_version = 1;  // The application protocol version the plugin offers.
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

// The framework protocol version and the only protocol this plugin speaks.
inline constexpr int kCoreProtocolVersion = 1;
inline constexpr std::string_view kProtocolGRPC = "grpc";

// Written to standard error when the cookie does not match.
inline constexpr std::string_view kCookieRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when the environment variable named by the cookie key holds exactly the cookie value
// (a missing variable reads as empty).
bool CookieMatches(const HandshakeConfig& config);

// Picks the application protocol version: the highest offered version that the host lists in
// host_versions (a comma list), else the lowest offered one. Each entry that is not a decimal
// integer is reported on err_fd as "server sent invalid plugin version %q" and skipped.
int NegotiateProtocolVersion(std::string_view host_versions, std::span<const int> offered,
                             int err_fd);

// The host's boolean texts: "1", "t", "T", "TRUE", "true", "True" read as true, "0", "f", "F",
// "FALSE", "false", "False" as false; anything else is nullopt.
std::optional<bool> ParseBoolText(std::string_view s);

// The fields of the handshake line.
struct HandshakeLine {
  int core_version = kCoreProtocolVersion;
  int app_version = 1;
  std::string network;  // "unix"
  std::string address;
  std::string protocol{kProtocolGRPC};
  std::string server_cert;       // Base64 of the certificate's DER bytes without padding, or "".
  bool multiplex_field = false;  // Whether the seventh field "true" follows.
};

// "1|1|unix|/tmp/plugin1534088437|grpc|" plus "|true" when multiplex_field; no line feed.
std::string FormatHandshakeLine(const HandshakeLine& line);

}  // namespace kyr
