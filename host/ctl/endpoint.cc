/*
 * Parses an operator's "[user@]host[:port]:path" into an Endpoint. The first colon ends the user
 * and host part, a run of digits followed by a colon right after it is the port, and the rest is
 * the path. Each refusal goes through Malformed, so the message quotes the whole text and names
 * the expected form before the reason.
 */
#include "host/ctl/endpoint.h"

#include <charconv>

#include "utils/strings.h"

namespace kyr::ctl {
namespace {

constexpr std::string_view kForm = "user@host[:port]:path";

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// A host name or IPv4 address: nothing ssh could take for an option, nothing that names a
// directory (the plugin files staged keys under the host's name).
bool IsPlainHost(std::string_view host) {
  if (host.empty() || host[0] == '-' || host[0] == '.') return false;
  // Refuses "a..b"; "../keys" is already refused by its first character.
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

bool IsPlainUser(std::string_view user) {
  if (user.empty() || user[0] == '-') return false;
  for (char c : user) {
    auto u = static_cast<unsigned char>(c);
    // The cast puts UTF-8 bytes (0x80 and up) above ' ', so they pass, while space, control
    // characters and DEL do not.
    if (u <= ' ' || u == 0x7f || c == '/' || c == ':' || c == '@') return false;
  }
  return true;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Error Malformed(std::string_view text, std::string_view why) {
  return Error(Quote(text) + " is not " + std::string(kForm) + ": " + std::string(why));
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Malformed(text, "no colon before the path");
  std::string_view login = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  Endpoint e;
  if (size_t at = login.find('@'); at != std::string_view::npos) {
    e.user = login.substr(0, at);
    if (!IsPlainUser(e.user)) return Malformed(text, "invalid user " + Quote(e.user));
    login.remove_prefix(at + 1);
  }
  e.host = login;
  if (e.host.empty()) return Malformed(text, "no host");
  if (!IsPlainHost(e.host)) return Malformed(text, "invalid host " + Quote(e.host));
  // "u@h:12:34" yields port 12 and path "34"; "u@h:2024" and "u@h:22x:/p" keep everything after
  // the first colon as the path.
  if (size_t next = rest.find(':');
      next != std::string_view::npos && IsDigits(rest.substr(0, next))) {
    std::string_view port = rest.substr(0, next);
    // An overlong number like 99999999999 makes from_chars fail, and "0" parses but fails the
    // range; both give one message.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
    if (ec != std::errc() || e.port < 1 || e.port > 65535) {
      return Malformed(text, "port " + std::string(port) + " is not in 1..65535");
    }
    rest.remove_prefix(next + 1);
  }
  if (rest.empty()) return Malformed(text, "no path");
  e.path = rest;
  return e;
}

}  // namespace kyr::ctl
