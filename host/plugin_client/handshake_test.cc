/*
 * Unit tests for ParseHandshakeLine. One test feeds lines shaped as a plugin prints them, one of
 * them carrying a freshly generated certificate, and checks the parsed fields. The other runs a
 * table of lines a host must refuse and matches part of each error message.
 */
#include "host/plugin_client/handshake.h"

#include <gtest/gtest.h>

#include "plugin/tls.h"
#include "utils/base64.h"

namespace kyr::host {
namespace {

TEST(ParseHandshakeLineTest, AcceptsWhatThePluginPrints) {
  Certificate cert = GenerateCertificate("o").value();
  // The DER is encoded without padding, as the parser expects. A real certificate is far longer
  // than the 50-character threshold, so it is decoded.
  std::string b64 = Base64Encode(cert.cert_der, /*pad=*/false);
  const int v1[] = {1};

  // The leading space and trailing line feed check that the line is trimmed before it is split.
  Result<HandshakeInfo> plain = ParseHandshakeLine(" 1|1|unix|/tmp/plugin1|grpc|\n", v1, false);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->address, "/tmp/plugin1");
  EXPECT_EQ(plain->network, "unix");
  EXPECT_EQ(plain->protocol, "grpc");
  EXPECT_EQ(plain->server_cert_pem, "");
  EXPECT_FALSE(plain->multiplex);

  Result<HandshakeInfo> tls =
      ParseHandshakeLine("1|1|unix|/tmp/plugin1|grpc|" + b64 + "|true", v1, true);
  ASSERT_TRUE(tls.ok()) << tls.error().message();
  EXPECT_EQ(tls->server_cert_pem, cert.cert_pem);
  EXPECT_TRUE(tls->multiplex);

  // A seventh field is ignored when multiplexing was not asked for; a short sixth is no cert.
  Result<HandshakeInfo> other = ParseHandshakeLine("1|1|unix|/p|grpc|short|false", v1, false);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(other->server_cert_pem, "");
}

// Each case gives a line, whether multiplexing is wanted, and a substring of the error. The last
// two cases have a sixth field over 50 characters: one made of "!", which is not base64, and one
// made of "A", which does not yield a certificate.
TEST(ParseHandshakeLineTest, RefusesWhatAHostRefuses) {
  const int v1[] = {1};
  struct Case {
    std::string line;
    bool multiplex;
    std::string error;
  } cases[] = {
      {"1|1|unix", false, "unrecognized remote plugin message: \"1|1|unix\""},
      {"", false, "unrecognized remote plugin message: \"\""},
      {"2|1|unix|/p|grpc|", false, "incompatible core API version"},
      {"x|1|unix|/p|grpc|", false, "error parsing core API version \"x\""},
      {"1|2|unix|/p|grpc|", false, "incompatible API version with plugin: plugin version 2"},
      {"1|1|udp|/p|grpc|", false, "unknown network \"udp\""},
      {"1|1|unix|/p|netrpc|", false, "unsupported plugin protocol \"netrpc\""},
      {"1|1|unix|/p", false, "unsupported plugin protocol \"netrpc\""},
      {"1|1|unix|/p|grpc|", true, "does not support multiplexed connections"},
      {"1|1|unix|/p|grpc||false", true, "refused multiplexing"},
      {"1|1|unix|/p|grpc|" + std::string(60, '!') + "|", false, "error parsing server certificate"},
      {"1|1|unix|/p|grpc|" + std::string(64, 'A') + "|", false, "error parsing server certificate"},
  };
  // ASSERT_FALSE stops at the first line that parses, because r.error() below would not be
  // meaningful for a success.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<HandshakeInfo> r = ParseHandshakeLine(c.line, v1, c.multiplex);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace kyr::host
