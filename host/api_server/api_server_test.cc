#include "host/api_server/api_server.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace kyr {
namespace {

TEST(HostEndpointTest, ParsesTheHostTableEntries) {
  testing::TempDir dir;
  testing::WriteTextFile(dir.Join("pw"), "s3cret pass\n");
  struct Case {
    std::string spec;
    HostEndpoint want;
  } cases[] = {
      {"local", HostEndpoint{}},
      {"alice@127.0.0.2:2222,key=/keys/id rsa",
       {false, "alice", "127.0.0.2", 2222, "/keys/id rsa", ""}},
      {"127.0.0.3,password-file=" + dir.Join("pw"), {false, "", "127.0.0.3", 0, "", "s3cret pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    Result<HostEndpoint> h = ParseHostEndpoint(c.spec);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_EQ(h->local, c.want.local);
    EXPECT_EQ(h->user, c.want.user);
    EXPECT_EQ(h->host, c.want.host);
    EXPECT_EQ(h->port, c.want.port);
    EXPECT_EQ(h->key_path, c.want.key_path);
    EXPECT_EQ(h->password, c.want.password);
  }
  for (const std::string& bad :
       std::vector<std::string>{"alice@h:22", "alice@h:0,key=/k", "alice@h:x,key=/k", "-oX,key=/k",
                                "h,password-file=" + dir.Join("missing"), ",key=/k"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHostEndpoint(bad).ok());
  }
}

}  // namespace
}  // namespace kyr
