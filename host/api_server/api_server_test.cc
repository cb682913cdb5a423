/*
 * Tests the host-endpoint parser on accepted and rejected specs, that a server stopped right after
 * Start still stops, and, against test hosts reached over ssh, that commands and file moves sent
 * through the plugin's HostApiClient run on the mapped host as the configured account. The last
 * test depends on the test-host setup and leaves no files behind on the host.
 */
#include "host/api_server/api_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/host_api.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"

namespace kyr {
namespace {

TEST(HostEndpointTest, ParsesTheHostTableEntries) {
  testing::TempDir dir;
  // The parser drops the trailing line feed but keeps the inner space, so the expected password is
  // "s3cret pass".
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
  // These are rejected: a remote spec with neither key nor password file, port 0, a non-numeric
  // port, a host beginning with a dash, a password file that does not exist, and an empty host.
  for (const std::string& bad :
       std::vector<std::string>{"alice@h:22", "alice@h:0,key=/k", "alice@h:x,key=/k", "-oX,key=/k",
                                "h,password-file=" + dir.Join("missing"), ",key=/k"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHostEndpoint(bad).ok());
  }
}

// Commands and file moves for a test host run there, over ssh as the configured account.
// A stand-in stopped at once, before its listening thread may have begun, still stops.
TEST(HostApiServerTest, StopsEvenRightAfterItsStart) {
  // Repeating makes it more likely that Stop lands before the listening thread has begun; the test
  // then depends on Stop returning in that case.
  for (int i = 0; i < 200; ++i) {
    auto server = HostApiServer::Start({});
    ASSERT_TRUE(server.ok()) << server.error().message();
    (*server)->Stop();
  }
}

TEST(HostApiServerTest, RunsOnTestHostsOverSsh) {
  const testing::TestHosts& hosts = testing::RequireTestHosts();
  const testing::TestHost& src = hosts.src;
  HostApiServerOptions options;
  // Ids 2 and 3 name the same machine, one logging in with a key and one with a password, so each
  // login path is checked.
  options.hosts[2] = HostEndpoint{false, src.key_user, src.host, src.port, src.key_path, ""};
  options.hosts[3] = HostEndpoint{false, src.password_user, src.host, src.port, "", src.password};
  auto server = HostApiServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  Logger logger("rsync", [](std::string_view) {});
  PluginInitConfig cfg;
  cfg.API = (*server)->url();
  auto client = HostApiClient::Create(cfg, &logger);
  ASSERT_TRUE(client.ok());
  // The third field of SSH_CONNECTION is the server's address, so the output names both the
  // account that ran the command and the host it ran on.
  const std::string who = "id -un; echo \"$SSH_CONNECTION\" | cut -d' ' -f3";
  for (const auto& [id, user] : {std::pair{2, src.key_user}, std::pair{3, src.password_user}}) {
    SCOPED_TRACE(user);
    Result<CommandResult> r = (*client)->sendCommand(id, who);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Result, user + "\n" + src.host + "\n");
  }
  // A file move there lands owner-only, and the existing file is kept.
  testing::TempDir dir;
  // The local temporary directory's name gives a directory under the host's data directory that
  // the final command removes.
  const std::string base =
      src.data_dir + "/" + std::filesystem::path(dir.path()).filename().string();
  const std::string script = "mkdir -p '" + base + "/keys' && echo k1 > '" + base + "/key'";
  ASSERT_TRUE((*client)->sendCommand(2, script).ok());
  ASSERT_TRUE((*client)->copyKeyFile(2, base + "/key", base + "/keys/h").ok());
  // The source now holds k2, so the second copy must leave the existing k1 in place, and the
  // action must still succeed.
  ASSERT_TRUE((*client)->sendCommand(2, "echo k2 > '" + base + "/key'").ok());
  ASSERT_TRUE((*client)->copyKeyFile(2, base + "/key", base + "/keys/h").ok());
  Result<CommandResult> stat = (*client)->sendCommand(
      2, "stat -c %a '" + base + "/keys/h'; cat '" + base + "/keys/h'; rm -rf '" + base + "'");
  ASSERT_TRUE(stat.ok());
  // 600 is owner read and write only.
  EXPECT_EQ(stat->Result, "600\nk1\n");
}

}  // namespace
}  // namespace kyr
