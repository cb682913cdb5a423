// The host's reading of the plugin's handshake line.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr::host {

// What the plugin announced.
struct HandshakeInfo {
  int core_version = 0;
  int app_version = 0;
  std::string network;  // "unix" or "tcp"
  std::string address;
  std::string protocol;         // "grpc"
  std::string server_cert_pem;  // The plugin's certificate for automatic mutual TLS, or "".
  bool multiplex = false;       // The plugin takes a multiplexed connection.
};

// Reads the first line of the plugin's standard output as a host does: trimmed, split at "|",
// at least four fields; the core version must be 1, the application version one of offered, the
// network "unix" or "tcp", the protocol (when given) "grpc". Field 6 counts only when it is
// longer than 50 characters: the certificate's DER bytes in standard base64 without padding.
// When want_multiplex, field 7 must be present and read as true.
Result<HandshakeInfo> ParseHandshakeLine(std::string_view line, std::span<const int> offered,
                                         bool want_multiplex);

}  // namespace kyr::host
