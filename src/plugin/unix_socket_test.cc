/*
 * Tests the Unix socket helpers against temporary directories and the process environment. The
 * cases cover reserving a free socket name, choosing the socket directory from environment
 * variables, and resolving groups by id or by name. They also run a full listen, dial, accept and
 * close round trip with a group and mode change, and check that paths too long for a socket
 * address are rejected.
 */
#include "plugin/unix_socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "testutil/testutil.h"

namespace kyr {
namespace {

using std::chrono::milliseconds;

TEST(UnixSocketTest, ReservedPathIsFreeAndNamedPluginDigits) {
  testing::TempDir dir;
  Result<std::string> path = ReserveSocketPath(dir.path());
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_TRUE(std::regex_match(*path, std::regex(dir.path() + "/plugin[0-9]+")));
  // The reserved name must not exist afterwards, because the reservation file is removed before
  // ReserveSocketPath returns.
  EXPECT_NE(::access(path->c_str(), F_OK), 0);
  // In a directory that does not exist the exclusive create cannot succeed, so the reservation
  // fails.
  EXPECT_FALSE(ReserveSocketPath(dir.Join("missing")).ok());
}

// An empty PLUGIN_UNIX_SOCKET_DIR falls through to TMPDIR like an unset one, and an empty or unset
// TMPDIR falls through to "/tmp".
TEST(UnixSocketTest, SocketDirectoryFallsBackToTmpdirThenTmp) {
  struct Case {
    const char* socket_dir;
    const char* tmpdir;
    const char* want;
  } cases[] = {{"/a", "/b", "/a"}, {"", "/b", "/b"}, {nullptr, "", "/tmp"}, {"", nullptr, "/tmp"}};
  // TMPDIR is saved so that later tests see the original value; an originally empty TMPDIR is
  // restored as unset.
  std::string saved = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  for (const Case& c : cases) {
    // A null value unsets the variable instead of setting it to "", so the table can test both the
    // empty case and the unset case.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("PLUGIN_UNIX_SOCKET_DIR", c.socket_dir);
    set("TMPDIR", c.tmpdir);
    EXPECT_EQ(SocketDirectory(), c.want);
  }
  ::unsetenv("PLUGIN_UNIX_SOCKET_DIR");
  saved.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(UnixSocketTest, LooksUpGroups) {
  // Numeric strings are taken as ids directly, even 4242, which need not exist in the group
  // database.
  EXPECT_EQ(LookupGroup("0").value(), 0u);
  EXPECT_EQ(LookupGroup("4242").value(), 4242u);
  struct group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  // The caller's own primary group is looked up by name, so the name is sure to exist on the test
  // machine.
  EXPECT_EQ(LookupGroup(g->gr_name).value(), ::getgid());
  Result<gid_t> missing = LookupGroup("kyr-no-such-group");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "failed to find gid from \"kyr-no-such-group\": group: unknown group "
            "kyr-no-such-group");
}

TEST(UnixSocketTest, ListenAcceptDialAndClose) {
  testing::TempDir dir;
  std::string path = dir.Join("s");
  Result<UnixListener> listener = UnixListener::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // A second Listen on the same path fails because the socket file is already there.
  EXPECT_FALSE(UnixListener::Listen(path).ok());  // In use.

  // A 1 ms wait with no client pending must time out, and the error names the timeout.
  Result<UniqueFd> timed_out = listener.value().Accept(milliseconds(1));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().message().find("no connection within 1 ms"), std::string::npos);

  Result<UniqueFd> client = DialUnix(path);
  ASSERT_TRUE(client.ok()) << client.error().message();
  // The dialed connection is already queued, so the long timeout only matters if something hangs.
  Result<UniqueFd> server = listener.value().Accept(milliseconds(60000));
  ASSERT_TRUE(server.ok()) << server.error().message();
  ASSERT_EQ(::write(client->get(), "x", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(server->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  ASSERT_TRUE(SetSocketGroup(path, ::getgid()).ok());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, ::getgid());

  listener.value().Close();
  // Close removes the socket file, so dialing afterwards fails.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(DialUnix(path).ok());
}

TEST(UnixSocketTest, PathTooLongForASocketAddress) {
  // The 120-character directory name alone makes the path longer than a sockaddr_un path field can
  // hold.
  std::string path = "/tmp/" + std::string(120, 'd') + "/plugin1";
  EXPECT_FALSE(CheckSocketPath(path).ok());
  // Listen reports the same length problem in its error message.
  Result<UnixListener> listener = UnixListener::Listen(path);
  ASSERT_FALSE(listener.ok());
  EXPECT_NE(listener.error().message().find("does not fit a Unix socket address"),
            std::string::npos);
  EXPECT_TRUE(CheckSocketPath("/tmp/plugin1").ok());
}

}  // namespace
}  // namespace kyr
