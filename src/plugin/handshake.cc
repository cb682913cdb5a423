/*
 * Implements the handshake helpers, which share no state. The cookie check reads one environment
 * variable, and version negotiation matches the host's comma list against the plugin's offers. The
 * boolean parser accepts a fixed set of spellings, and the line formatter joins the fields with
 * '|'.
 */
#include "plugin/handshake.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

// A decimal integer with an optional sign, within int's range.
std::optional<int> ParseDecimal(std::string_view s) {
  // from_chars rejects a leading '+', so it is stripped first. After that, "+" alone fails the
  // empty check, " 3" fails to parse, and 9999999999999 overflows int and is refused.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool CookieMatches(const HandshakeConfig& config) {
  const char* value = std::getenv(config.magic_cookie_key.c_str());
  return std::string_view(value == nullptr ? "" : value) == config.magic_cookie_value;
}

int NegotiateProtocolVersion(std::string_view host_versions, std::span<const int> offered,
                             int err_fd) {
  std::vector<int> listed;
  // An empty host list yields no parts, while "1,,2" yields an empty middle part that is reported.
  for (size_t start = 0; !host_versions.empty();) {
    size_t comma = host_versions.find(',', start);
    std::string_view part = host_versions.substr(start, comma - start);
    if (std::optional<int> v = ParseDecimal(part)) {
      listed.push_back(*v);
    } else {
      (void)WriteAll(err_fd, "server sent invalid plugin version " + Quote(part));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<int> mine(offered.begin(), offered.end());
  std::sort(mine.rbegin(), mine.rend());
  for (int v : mine) {
    if (std::find(listed.begin(), listed.end(), v) != listed.end()) return v;
  }
  // mine is sorted descending, so back() is the lowest offer: host "5,6" with offers {3,2} gives
  // 2. No offers at all gives 0.
  return mine.empty() ? 0 : mine.back();
}

std::optional<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string FormatHandshakeLine(const HandshakeLine& l) {
  std::string out = std::to_string(l.core_version) + "|" + std::to_string(l.app_version) + "|" +
                    l.network + "|" + l.address + "|" + l.protocol + "|" + l.server_cert;
  if (l.multiplex_field) out += "|true";
  return out;
}

}  // namespace kyr
