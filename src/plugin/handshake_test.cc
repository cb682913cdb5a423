/*
 * Checks the handshake helpers against exact results. The cases cover negotiated versions with the
 * error text for each bad entry, accepted and rejected boolean spellings, the line with and
 * without its seventh field, and the cookie check for unset, near and exact values.
 */
#include "plugin/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace kyr {
namespace {

// Runs NegotiateProtocolVersion and collects what it writes to its error stream.
std::pair<int, std::string> Negotiate(std::string_view host, std::vector<int> offered) {
  int fds[2];
  // The error text must fit in the pipe, because it is all written before any read. Closing the
  // write end first lets the read loop end at end of file.
  EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  int v = NegotiateProtocolVersion(host, offered, fds[1]);
  ::close(fds[1]);
  std::string err;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(fds[0]);
  return {v, err};
}

// Reports run together because none ends in a line feed. "2, 3" shows that spaces are not trimmed,
// and Quote escapes the quote inside a"b.
TEST(HandshakeTest, NegotiatesTheProtocolVersion) {
  struct Case {
    std::string host;
    std::vector<int> offered;
    int version;
    std::string err;
  } cases[] = {
      {"2,x", {1}, 1, "server sent invalid plugin version \"x\""},
      {"", {1}, 1, ""},
      {"1", {1}, 1, ""},
      {"1,,+2", {1, 2}, 2, "server sent invalid plugin version \"\""},
      {"2, 3", {1, 2, 3}, 2, "server sent invalid plugin version \" 3\""},
      {"3,2", {2, 3}, 3, ""},
      {"5,6", {3, 2}, 2, ""},
      {"9999999999999,a\"b",
       {1},
       1,
       "server sent invalid plugin version \"9999999999999\""
       "server sent invalid plugin version \"a\\\"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto [v, err] = Negotiate(c.host, c.offered);
    EXPECT_EQ(v, c.version);
    EXPECT_EQ(err, c.err);
  }
}

// Spelling must match exactly: "tRUE" and " true" fail, though "TRUE" and "True" pass.
TEST(HandshakeTest, BoolTexts) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBoolText(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBoolText(f), false);
  }
  for (const char* other : {"", "yes", "tRUE", " true", "2"}) {
    EXPECT_EQ(ParseBoolText(other), std::nullopt) << other;
  }
}

// With no certificate the sixth field is empty, so the line ends in '|'.
TEST(HandshakeTest, LineHasSixFieldsAndTheSeventhOnlyOnRequest) {
  HandshakeLine line;
  line.network = "unix";
  line.address = "/tmp/plugin1534088437";
  EXPECT_EQ(FormatHandshakeLine(line), "1|1|unix|/tmp/plugin1534088437|grpc|");
  line.server_cert = "MIIB";
  line.multiplex_field = true;
  EXPECT_EQ(FormatHandshakeLine(line), "1|1|unix|/tmp/plugin1534088437|grpc|MIIB|true");
}

// The near misses lack one character or add a trailing space, so only the exact value matches. The
// variable is unset at the end so no later test sees it.
TEST(HandshakeTest, CookieMustMatchExactly) {
  HandshakeConfig config{1, "KYR_TEST_COOKIE", "d7f3a1c9e5b24f08a"};
  ::unsetenv("KYR_TEST_COOKIE");
  EXPECT_FALSE(CookieMatches(config));
  for (const char* wrong : {"", "d7f3a1c9e5b24f08", "d7f3a1c9e5b24f08a "}) {
    ::setenv("KYR_TEST_COOKIE", wrong, 1);
    EXPECT_FALSE(CookieMatches(config)) << wrong;
  }
  ::setenv("KYR_TEST_COOKIE", "d7f3a1c9e5b24f08a", 1);
  EXPECT_TRUE(CookieMatches(config));
  ::unsetenv("KYR_TEST_COOKIE");
}

}  // namespace
}  // namespace kyr
