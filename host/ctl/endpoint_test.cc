/*
 * Table tests for ParseEndpoint: one table of accepted texts with the four fields each must yield,
 * and one of refused texts with the reason each message must end with. Each case runs under
 * SCOPED_TRACE of its text, so a failure names the case.
 */
#include "host/ctl/endpoint.h"

#include <gtest/gtest.h>

namespace kyr::ctl {
namespace {

TEST(EndpointTest, ParsesEachWayOfWritingASide) {
  struct Case {
    const char* text;
    Endpoint want;
  } cases[] = {
      {"kyrkey@127.0.0.2:22022:/data/tree", {"kyrkey", "127.0.0.2", 22022, "/data/tree"}},
      {"kyrkey@127.0.0.2:/data/tree/", {"kyrkey", "127.0.0.2", 0, "/data/tree/"}},
      {"backup.example.com:rel/dir", {"", "backup.example.com", 0, "rel/dir"}},
      {"u@h:/p:with:colons", {"u", "h", 0, "/p:with:colons"}},
      {"u@h:22:/a b/Übersicht", {"u", "h", 22, "/a b/Übersicht"}},
      {"u@h:12:34", {"u", "h", 12, "34"}},        // Digits and a colon: a port.
      {"u@h:2024", {"u", "h", 0, "2024"}},        // Digits alone: a path.
      {"u@h:22x:/p", {"u", "h", 0, "22x:/p"}},    // Not only digits: part of the path.
      {"u@h:65535:/p", {"u", "h", 65535, "/p"}},  // The largest port.
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Endpoint> e = ParseEndpoint(c.text);
    // ASSERT leaves the whole test on the first refused case, so the field checks never read a
    // result that holds an error.
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->user, c.want.user);
    EXPECT_EQ(e->host, c.want.host);
    EXPECT_EQ(e->port, c.want.port);
    EXPECT_EQ(e->path, c.want.path);
  }
}

TEST(EndpointTest, RefusesMalformedSidesSayingWhy) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"/local/path", "no colon before the path"},
      {"u@h", "no colon before the path"},
      {"u@h:", "no path"},
      {"u@h:22:", "no path"},
      {"u@:/p", "no host"},
      {":/p", "no host"},
      {"@h:/p", "invalid user \"\""},
      {"-oProxyCommand=x@h:/p", "invalid user \"-oProxyCommand=x\""},
      {"u v@h:/p", "invalid user \"u v\""},
      {"u@-oProxyCommand=x:/p", "invalid host \"-oProxyCommand=x\""},
      {"u@../keys:/p", "invalid host \"../keys\""},
      {"u@h/x:/p", "invalid host \"h/x\""},
      {"u@a..b:/p", "invalid host \"a..b\""},
      {"u@h:0:/p", "port 0 is not in 1..65535"},
      {"u@h:65536:/p", "port 65536 is not in 1..65535"},
      {"u@h:99999999999:/p", "port 99999999999 is not in 1..65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Endpoint> e = ParseEndpoint(c.text);
    // ASSERT_FALSE leaves the test before error() is asked of a result that parsed.
    ASSERT_FALSE(e.ok());
    // The expected message rebuilds Malformed's form: the text in double quotes, kForm, then the
    // reason, so a change to either must change these cases.
    EXPECT_EQ(e.error().message(),
              "\"" + std::string(c.text) + "\" is not user@host[:port]:path: " + c.why);
  }
}

}  // namespace
}  // namespace kyr::ctl
