/*
 * Reads the handshake line a plugin prints, for the host. The line is split at bars, and the
 * fields are checked in order: core version, application version, network and protocol. Then an
 * optional server certificate is decoded and, when asked for, multiplexing is checked. The first
 * check that fails returns its error, and later fields are not looked at. SplitFields,
 * ParseVersion and DecodeUnpadded are helpers used only by ParseHandshakeLine.
 */
#include "host/plugin_client/handshake.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "plugin/handshake.h"
#include "plugin/tls.h"
#include "utils/base64.h"
#include "utils/strings.h"

namespace kyr::host {
namespace {

// Keeps empty fields and the text after the last bar, so "a||b" gives three fields and "" gives
// one empty field. Once no bar is found, substr with npos as the length takes the rest of the
// line.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    fields.push_back(line.substr(start, bar - start));
    if (bar == std::string_view::npos) return fields;
    start = bar + 1;
  }
}

// from_chars alone would accept a numeric prefix. Comparing end with the field's end refuses "1x",
// the empty check refuses "", and leading spaces or an out-of-range number fail through ec.
Result<int> ParseVersion(std::string_view field, std::string_view what) {
  int v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) {
    return Error("error parsing " + std::string(what) + " version " + Quote(field));
  }
  return v;
}

// Standard base64 whose "=" padding was left out.
Result<std::string> DecodeUnpadded(std::string_view text) {
  std::string padded(text);
  // Pads the text to a multiple of four: 10 characters get (4 - 2) % 4 = 2 "=" characters, and 12
  // characters get (4 - 0) % 4 = 0.
  padded.append((4 - padded.size() % 4) % 4, '=');
  return Base64Decode(padded);
}

}  // namespace

Result<HandshakeInfo> ParseHandshakeLine(std::string_view line, std::span<const int> offered,
                                         bool want_multiplex) {
  // Trimming drops surrounding spaces and the trailing line feed, so the last field never carries
  // "\n".
  line = TrimSpace(line);
  std::vector<std::string_view> f = SplitFields(line);
  if (f.size() < 4) return Error("unrecognized remote plugin message: " + Quote(line));
  HandshakeInfo info;
  Result<int> core = ParseVersion(f[0], "core API");
  if (!core.ok()) return core.error();
  if (*core != kCoreProtocolVersion) {
    return Error("incompatible core API version with plugin: plugin version " +
                 std::to_string(*core) + ", core version 1");
  }
  Result<int> app = ParseVersion(f[1], "protocol");
  if (!app.ok()) return app.error();
  // The application version must be one the host offered. An empty offered list refuses every
  // plugin.
  if (std::find(offered.begin(), offered.end(), *app) == offered.end()) {
    return Error("incompatible API version with plugin: plugin version " + std::to_string(*app));
  }
  info.core_version = *core;
  info.app_version = *app;
  info.network = f[2];
  if (info.network != "unix" && info.network != "tcp") {
    return Error("unknown network " + Quote(info.network));
  }
  info.address = f[3];
  // Without a fifth field the protocol defaults to "netrpc", which the next check refuses. So a
  // line of exactly four fields fails here.
  info.protocol = f.size() > 4 ? f[4] : "netrpc";
  if (info.protocol != kProtocolGRPC) {
    return Error("unsupported plugin protocol " + Quote(info.protocol));
  }
  // A sixth field of 50 characters or fewer counts as no certificate, so an empty or short field
  // leaves server_cert_pem empty rather than failing.
  if (f.size() > 5 && f[5].size() > 50) {
    Result<std::string> der = DecodeUnpadded(f[5]);
    if (!der.ok()) return Error::Wrap("error parsing server certificate", der.error());
    Result<std::string> pem = CertificatePEM(*der);
    if (!pem.ok()) return Error::Wrap("error parsing server certificate", pem.error());
    info.server_cert_pem = std::move(pem).value();
  }
  // Field 7 is read only when multiplexing was wanted; otherwise it is ignored whatever it holds.
  // Anything ParseBoolText does not read as true refuses.
  if (want_multiplex) {
    if (f.size() < 7) return Error("the plugin does not support multiplexed connections");
    if (ParseBoolText(f[6]) != true) {
      return Error("the plugin refused multiplexing: field 7 is " + Quote(f[6]));
    }
    info.multiplex = true;
  }
  return info;
}

}  // namespace kyr::host
