// One side of a copy as the operator writes it: user@host[:port]:path.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace kyr::ctl {

struct Endpoint {
  std::string user;  // Empty: ssh's default (the local user name).
  std::string host;  // A host name or an IPv4 address.
  int port = 0;      // 0: ssh's default port.
  std::string path;  // On that host; relative paths start at the login directory.
};

// Parses "[user@]host[:port]:path". The first colon ends the host; digits followed by a colon
// right after it are the port, everything after that is the path (which may hold colons).
// Refuses a missing host or path, a port outside 1..65535, and a user or host that ssh could
// read as an option or that holds characters no login name or host name has.
Result<Endpoint> ParseEndpoint(std::string_view text);

}  // namespace kyr::ctl
