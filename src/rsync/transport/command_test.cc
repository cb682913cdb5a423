/*
 * Checks command construction: how the version text selects the progress option, probing real
 * executables, that the base list is built once and shared across threads, the full command text
 * for each host authentication setup, path quoting, and the refusal of unsafe login words.
 * Expected commands take the progress option from getRsyncBaseArgs()[1], so they hold for
 * whichever rsync is installed.
 */
#include "rsync/transport/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "testutil/testutil.h"

namespace kyr {
namespace {

// "v3.2.7" breaks the digit pattern and falls back; a tab counts as blank; a major too large for
// int converts to 0; a version on the second line is ignored; empty text falls back.
TEST(ProgressOptionTest, ChosenFromTheFirstVersionLine) {
  struct Case {
    std::string output, option;
  } cases[] = {
      {"rsync  version 3.0.9  protocol version 30\n", "--progress"},
      {"rsync  version 3.1.0  protocol version 31\n", "--info=progress2"},
      {"rsync  version 3.2.7  protocol version 31\nCopyright", "--info=progress2"},
      {"rsync  version 4.0.0  protocol version 40", "--info=progress2"},
      {"rsync  version 2.9.9  protocol version 29\n", "--progress"},
      {"rsync  version v3.2.7  protocol version 31\n", "--progress"},
      {"rsync version\t3.1.3\n", "--info=progress2"},
      {"rsync  version 99999999999.1.0\n", "--progress"},  // Major does not convert: 0.
      {"rsync, no number here\nversion 3.2.7\n", "--progress"},
      {"", "--progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(progressOptionForVersion(c.output), c.option);
  }
}

// Each case writes an executable bash script and probes it as the program. "failing" prints a new
// version but exits 1, which still yields "--progress"; "args" prints only when its sole argument
// is "--version", showing that exactly that argument is passed.
TEST(ProgressOptionTest, ProbeRunsTheProgramAndFallsBackOnFailure) {
  testing::TempDir dir;
  struct Case {
    std::string name, script, option;
  } cases[] = {
      {"new", "echo 'rsync  version 3.2.7  protocol version 31'", "--info=progress2"},
      {"old", "echo 'rsync  version 3.0.9  protocol version 30'", "--progress"},
      {"failing", "echo 'rsync  version 3.2.7  protocol version 31'; exit 1", "--progress"},
      {"args", "[ \"$*\" = --version ] && echo 'rsync version 3.1.0'", "--info=progress2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.Join(c.name);
    testing::WriteTextFile(path, "#!/bin/bash\n" + c.script + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(probeProgressOption(path), c.option);
  }
  // A program that does not exist cannot be started, which yields the fallback.
  EXPECT_EQ(probeProgressOption(dir.Join("missing")), "--progress");
}

// Needs rsync on the PATH; the expected list is derived from the same version output the probe
// would read.
TEST(BaseArgsTest, ProbedOnceForTheInstalledRsync) {
  testing::ProcessResult version = testing::RunProcess({"rsync", "--version"});
  ASSERT_EQ(version.exit_code, 0);
  const std::vector<std::string> expected = {"-azv", progressOptionForVersion(version.out),
                                             "--delete", "--stats"};
  const std::vector<std::string>* seen[4] = {};
  std::vector<std::thread> threads;
  // Four threads race for the first call; every one must receive the same list at the same
  // address.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &getRsyncBaseArgs(); });
  for (auto& t : threads) t.join();
  for (const auto* args : seen) {
    EXPECT_EQ(args, seen[0]);  // One shared list.
    EXPECT_EQ(*args, expected);
  }
}

// Host is always "H"; the arguments go in the order auth mode, port, user, key path, password.
TaskHost Host(std::string auth, int64_t port, std::string user, std::string key,
              std::string password) {
  TaskHost h;
  h.Host = "H";
  h.AuthMode = std::move(auth);
  h.Port = port;
  h.User = std::move(user);
  h.KeyPath = std::move(key);
  h.Password = std::move(password);
  return h;
}

// Inner quoted words appear as '\''U'\'' because the whole ssh text is quoted again. Port 0 and -1
// are dropped; "Password" and "PRIVATEKEY" match in any case; an empty password or key path drops
// sshpass or "-i"; an unknown mode such as "kerberos" still gets ssh but neither sshpass nor "-i";
// mode "Copy" adds nothing because the mode compare is exact; an empty auth mode drops "-e".
TEST(CommandTest, RemoteShellAndSshpassFollowTheHostRecord) {
  const std::string base = "rsync -azv " + getRsyncBaseArgs()[1] + " --delete --stats";
  const std::string accept = "-o StrictHostKeyChecking=accept-new";
  struct Case {
    std::string name;
    TaskHost host;
    std::string mode, command, password;
  } cases[] = {
      {"key", Host("privateKey", 22, "U", "/k/id", ""), "",
       base + " -e 'ssh -p 22 -i '\\''/k/id'\\'' -l '\\''U'\\'' " + accept + "' 'U@H:R' 'L'", ""},
      {"password", Host("password", 2222, "U", "", "s3cr'et"), "",
       "sshpass -e " + base + " -e 'ssh -p 2222 -l '\\''U'\\'' " + accept + "' 'U@H:R' 'L'",
       "s3cr'et"},
      {"password without password", Host("password", 22, "U", "", ""), "",
       base + " -e 'ssh -p 22 -l '\\''U'\\'' " + accept + "' 'U@H:R' 'L'", ""},
      {"password any case", Host("Password", 0, "", "", "pw"), "",
       "sshpass -e " + base + " -e 'ssh " + accept + "' 'U@H:R' 'L'", "pw"},
      {"key in capitals", Host("PRIVATEKEY", -1, "U", "/k", ""), "copy",
       base + " --ignore-times -e 'ssh -i '\\''/k'\\'' -l '\\''U'\\'' " + accept + "' 'U@H:R' 'L'",
       ""},
      {"key without key path", Host("privateKey", 22, "", "", ""), "",
       base + " -e 'ssh -p 22 " + accept + "' 'U@H:R' 'L'", ""},
      {"other mode", Host("kerberos", 22, "U", "/k", "pw"), "Copy",
       base + " -e 'ssh -p 22 -l '\\''U'\\'' " + accept + "' 'U@H:R' 'L'", ""},
      {"no auth mode", Host("", 22, "U", "/k", "pw"), "copy", base + " --ignore-times 'U@H:R' 'L'",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsyncCommand command = buildRsyncCommand("U@H:R", "L", c.mode, c.host);
    EXPECT_EQ(command.command, c.command);
    EXPECT_EQ(command.password, c.password);
    // The password, even one holding a quote, must appear nowhere in the command text.
    if (!c.host.Password.empty()) {
      EXPECT_EQ(command.command.find(c.host.Password), std::string::npos);
    }
  }
  EXPECT_EQ(pickSSHCommand(Host("", 22, "U", "/k", "pw")).ssh, "");
}

TEST(CommandTest, PathsReachRsyncAsOneUnchangedWord) {
  const std::string base = "rsync -azv " + getRsyncBaseArgs()[1] + " --delete --stats";
  // An apostrophe in a path turns into '\'' inside the single-quoted word.
  EXPECT_EQ(buildRsyncCommand("/data/it's mine/", "/tmp/x y", "", TaskHost{}).command,
            base + " '/data/it'\\''s mine/' '/tmp/x y'");
  EXPECT_EQ(buildLocalRsyncCommand("a/", "b", "copy", ""), base + " --ignore-times 'a/' 'b'");
  // The caller's shell text becomes one word, its own quotes nested.
  EXPECT_EQ(buildLocalRsyncCommand("a", "h:b", "", "ssh -p 2 -l 'u v'"),
            base + " -e 'ssh -p 2 -l '\\''u v'\\''' 'a' 'h:b'");
}

// Non-ASCII host and user names are accepted; in the error text the value is quoted with escapes
// such as \t, \n and \x7f.
TEST(CommandTest, LoginWordsThatCouldBecomeOptionsAreRefused) {
  struct Case {
    std::string host, user, error;
  } cases[] = {
      {"h", "u", ""},
      {"h.example", "", ""},
      {"主机", "用户", ""},
      {"-oProxyCommand=x", "u", "invalid host \"-oProxyCommand=x\""},
      {"h", "-lroot", "invalid user \"-lroot\""},
      {"h x", "u", "invalid host \"h x\""},
      {"h", "u\tv", "invalid user \"u\\tv\""},
      {"h\n", "u", "invalid host \"h\\n\""},
      {"h", "u\x7f", "invalid user \"u\\x7f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.user);
    TaskHost host;
    host.Host = c.host;
    host.User = c.user;
    Status s = checkRemoteLogin(host);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.text();
    } else {
      EXPECT_EQ(s.text(), c.error +
                              ": must not begin with \"-\" or contain white space or control "
                              "characters");
    }
  }
}

}  // namespace
}  // namespace kyr
