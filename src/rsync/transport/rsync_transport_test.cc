// Real transfers: rsync, ssh and sshpass against the sshd test hosts of scripts/test-hosts.
#include "rsync/transport/rsync_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestHost;
using Tree = std::map<std::string, std::string>;  // Relative path -> content; "d/" = directory.

// Names that a shell, ssh or rsync could take apart: blanks, quotes, non-ASCII, leading dash.
const Tree kTree = {
    {"a b.txt", "blank\n"},
    {"it's \"q\".txt", "quotes\n"},
    {"中文 名.txt", "non-ascii\n"},
    {"-dash.txt", "dash\n"},
    {"sub dir/-x 'y' 名/deep.bin", std::string("\0\x01\xff binary", 10)},
    {"empty dir/", ""},
};

// Keys ending in '/' become empty directories; any other key first gets its parent directories, so
// "sub dir/-x 'y' 名/deep.bin" creates two nested directories before the file is written with its
// exact bytes.
void WriteTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    fs::path p = fs::path(root) / path;
    if (path.ends_with('/')) {
      fs::create_directories(p);
      continue;
    }
    fs::create_directories(p.parent_path());
    testing::WriteTextFile(p.string(), content);
  }
}

// The inverse of WriteTree, so a written tree reads back as an equal map. A directory with
// contents leaves no key of its own, since its files imply it; only an empty directory gets the
// "d/" key. The iterator is the throwing form, so a missing root ends the test with an exception.
Tree ReadTree(const std::string& root) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      if (fs::is_empty(entry.path())) tree[rel + "/"] = "";
    } else {
      tree[rel] = testing::ReadTextFile(entry.path().string());
    }
  }
  return tree;
}

// The host record of a login on the test host with its key account or its password account.
TaskHost Login(const TestHost& h, bool with_password) {
  TaskHost host;
  host.Host = h.host;
  host.Port = h.port;
  // The password account authenticates through sshpass with the password; the key account passes
  // KeyPath to ssh and sets no password.
  if (with_password) {
    host.User = h.password_user;
    host.AuthMode = "password";
    host.Password = h.password;
  } else {
    host.User = h.key_user;
    host.AuthMode = "privateKey";
    host.KeyPath = h.key_path;
  }
  return host;
}
TaskHost KeyLogin(const TestHost& h) { return Login(h, false); }
TaskHost PasswordLogin(const TestHost& h) { return Login(h, true); }

// True when the command line of any process on the machine holds `text`.
// The command line of a /proc entry; empty when the process has ended meanwhile (its files
// then fail to read with ESRCH).
std::string CommandLineOf(const fs::path& proc_entry) {
  // A process that has exited meanwhile yields an empty string, which never holds the searched
  // text. The arguments in cmdline are NUL-separated, so a match is found within one argument.
  Result<std::string> cmdline = ReadFile((proc_entry / "cmdline").string());
  return cmdline.ok() ? std::move(cmdline).value() : std::string();
}

bool AnyCommandLineHolds(const std::string& text) {
  std::error_code ec;
  // The error_code form turns a failure to open /proc into an empty loop, which gives false rather
  // than an exception.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (CommandLineOf(entry.path()).find(text) != std::string::npos) return true;
  }
  return false;
}

// The process groups of the processes whose command line holds `text`.
std::set<int> GroupsOfProcessesHolding(const std::string& text) {
  std::set<int> groups;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    if (CommandLineOf(entry.path()).find(text) == std::string::npos) continue;
    std::string name = entry.path().filename().string();
    // Only all-digit names are process ids; other /proc entries are skipped before std::stoi sees
    // them.
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      groups.insert(::getpgid(std::stoi(name)));
    }
  }
  // getpgid returns -1 for a process that ended after its command line was read; dropping it
  // leaves only live groups.
  groups.erase(-1);
  return groups;
}

// Collects reports; safe for concurrent calls.
class Recorder {
 public:
  // The lambda captures this, so the Recorder must outlive every run given the callback. The
  // percentage is ignored. The hook runs while mu_ is held, so a hook must not call Lines().
  ProgressCallback Callback() {
    return [this](int64_t, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
      if (on_report_) on_report_(line);
    };
  }
  // The assignment takes no lock, so the hook is set before any run starts using the callback.
  void OnReport(std::function<void(std::string_view)> f) { on_report_ = std::move(f); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  std::function<void(std::string_view)> on_report_;
};

// Worked cases: "dir/" to "/r/target" gains the slash and creates "/r/target"; the file to the
// bare name "backup" creates "/". A missing local path counts as a file without a trailing slash,
// so "/x//y/../z/f" creates its parent, normalised to "/x/z". With a slash it counts as a
// directory, so "rel" becomes "rel/" and creates "rel".
TEST(PushPlanTest, TrailingSlashAndDirectoryToCreate) {
  testing::TempDir local;
  ASSERT_TRUE(MkdirAll(local.Join("dir"), 0755).ok());
  testing::WriteTextFile(local.Join("file"), "x");
  struct Case {
    std::string local, remote, remote_path, directory;
  } cases[] = {
      {local.Join("dir/"), "/r/target", "/r/target/", "/r/target"},
      {local.Join("dir"), "/r/target/", "/r/target/", "/r/target"},
      {local.Join("dir"), "/r/target", "/r/target", "/r/target"},
      {local.Join("dir/"), "/r/t//", "/r/t//", "/r/t/"},  // One slash removed, as given.
      {local.Join("file"), "/r/a/target.txt", "/r/a/target.txt", "/r/a"},
      {local.Join("file"), "backup", "backup", "/"},
      {local.Join("missing"), "/x//y/../z/f", "/x//y/../z/f", "/x/z"},
      {local.Join("missing/"), "rel", "rel/", "rel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + " -> " + c.remote);
    PushTarget target = planPush(c.local, c.remote);
    EXPECT_EQ(target.remote_path, c.remote_path);
    EXPECT_EQ(target.directory, c.directory);
  }
}

TEST(PushPlanTest, DirectoryCreationCommand) {
  // The expected lines show the shape: the key login adds "-i" with the quoted key path, and the
  // password login is prefixed with "sshpass -e" and passes the password separately. Every
  // argument is single-quoted, with an embedded quote written '\''. The mkdir line is quoted
  // twice, once for the local shell and once for the remote one, as "/it's" shows.
  TaskHost key = Login({"H", 22, "U", "/k ey", "", "", ""}, false);
  TaskHost password = Login({"H", 2222, "", "", "P", "pw", ""}, true);
  TaskHost no_auth;
  no_auth.Host = "H";
  const std::string accept = "-o StrictHostKeyChecking=accept-new";
  EXPECT_EQ(buildCreateDirectoryCommand("/R", key).command,
            "ssh -p 22 -i '/k ey' " + accept + R"( 'U@H' 'mkdir -p -- '\''/R'\''')");
  RsyncCommand with_password = buildCreateDirectoryCommand("/it's", password);
  EXPECT_EQ(with_password.command, "sshpass -e ssh -p 2222 " + accept +
                                       R"( 'P@H' 'mkdir -p -- '\''/it'\''\'\'''\''s'\''')");
  EXPECT_EQ(with_password.password, "pw");
  // The command builder accepts an empty directory. The empty remote path is refused only in
  // SyncToRemote.
  EXPECT_EQ(buildCreateDirectoryCommand("", no_auth).command,
            "ssh " + accept + R"( 'H' 'mkdir -p -- '\'''\''')");
}

// Each test gets an area on each host (writable by both accounts) and a local directory.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The areas are created with local calls, and later reads check the host's files directly, so
    // each host's data_dir is a path visible to this process.
    hosts_ = &testing::RequireTestHosts();
    src_area_ = MakeArea(hosts_->src.data_dir);
    dst_area_ = MakeArea(hosts_->dst.data_dir);
  }
  void TearDown() override {
    // An area is empty only when SetUp ended before creating it; such an area is not removed.
    for (const auto& area : {src_area_, dst_area_}) {
      if (!area.empty()) {
        EXPECT_TRUE(RemoveAll(area).ok());
      }
    }
  }
  static std::string MakeArea(const std::string& data_dir) {
    // mkdtemp fills the XXXXXX of the buffer in place and creates the directory with mode 0700.
    // chmod opens it to 0777 so both the key and the password account can write there.
    std::string path = data_dir + "/t-XXXXXX";
    EXPECT_NE(::mkdtemp(path.data()), nullptr);
    EXPECT_EQ(::chmod(path.c_str(), 0777), 0);
    return path;
  }

  const testing::TestHosts* hosts_ = nullptr;
  std::string src_area_, dst_area_;
  testing::TempDir local_;
  RsyncTransport transport_;
};

TEST_F(TransferTest, PullAndPushWithKeyAndWithPassword) {
  // The source directory name carries a quote, non-ASCII text and a trailing " -d", so the remote
  // path itself must survive quoting.
  WriteTree(src_area_ + "/tree 'q' 中 -d", kTree);
  struct Case {
    std::string name;
    TaskHost src, dst;
  } cases[] = {
      {"key", KeyLogin(hosts_->src), KeyLogin(hosts_->dst)},
      {"password", PasswordLogin(hosts_->src), PasswordLogin(hosts_->dst)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = local_.Join("cache-" + c.name);
    const std::string target = dst_area_ + "/out " + c.name + " it's 目录";
    // The check runs on the report of a transferred file, while rsync and ssh are still alive. The
    // test expects the password only in SSHPASS, never in any process's arguments.
    bool password_in_cmdline = false;
    Recorder rec;
    rec.OnReport([&](std::string_view line) {
      if (line.starts_with("传输文件: ") && !c.src.Password.empty()) {
        password_in_cmdline = password_in_cmdline || AnyCommandLineHolds(c.src.Password);
      }
    });
    // The first report shows the remote side as user@host:path, unquoted, with the trailing slash
    // kept.
    const std::string remote = c.src.User + "@" + c.src.Host + ":" + src_area_ + "/tree 'q' 中 -d/";
    ASSERT_TRUE(transport_
                    .SyncFromRemote({}, c.src, src_area_ + "/tree 'q' 中 -d/", cache, "copy",
                                    rec.Callback())
                    .ok());
    EXPECT_EQ(ReadTree(cache), kTree);
    // The push runs in mode "" with a trailing slash on the cache, so the tree's contents land
    // directly in target.
    ASSERT_TRUE(transport_.SyncToRemote({}, cache + "/", c.dst, target, "", rec.Callback()).ok());
    EXPECT_EQ(ReadTree(target), kTree);

    std::vector<std::string> lines = rec.Lines();
    // The recorder holds the lines of both the pull and the push. The first four come from the
    // pull, and at least four must exist before they are indexed.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "开始从 " + remote + " 同步到 " + cache);
    EXPECT_EQ(lines[1], "同步模式: copy");
    EXPECT_EQ(lines[2], "认证方式: " + c.src.AuthMode);
    EXPECT_THAT(lines[3], StartsWith("正在执行命令: "));
    EXPECT_THAT(lines, Contains("传输文件: sub dir/-x 'y' 名/deep.bin"));
    EXPECT_THAT(lines, Contains("源路径格式: " + cache + "/, 目标路径格式: " + c.dst.User + "@" +
                                c.dst.Host + ":" + target + "/"));
    // The final line comes from the push, the second run.
    EXPECT_EQ(lines.back(), "rsync completed");
    EXPECT_FALSE(password_in_cmdline);
    if (!c.src.Password.empty()) {
      for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr(c.src.Password)));
    }
  }
}

// The source tree is "f" and "s/g". Pulling "dir" yields "dir/f" and "dir/s/g", while pulling
// "dir/" yields "f" and "s/g".
TEST_F(TransferTest, TrailingSlashesDecideWhatArrives) {
  WriteTree(src_area_ + "/dir", {{"f", "1"}, {"s/g", "2"}});
  WriteTree(local_.Join("up"), {{"f", "1"}, {"s/g", "2"}});
  const Tree contents = {{"f", "1"}, {"s/g", "2"}};
  const Tree nested = {{"dir/f", "1"}, {"dir/s/g", "2"}};
  const Tree nested_up = {{"up/f", "1"}, {"up/s/g", "2"}};
  TaskHost src = KeyLogin(hosts_->src), dst = KeyLogin(hosts_->dst);

  ASSERT_TRUE(
      transport_.SyncFromRemote({}, src, src_area_ + "/dir", local_.Join("a"), "", {}).ok());
  EXPECT_EQ(ReadTree(local_.Join("a")), nested);
  ASSERT_TRUE(
      transport_.SyncFromRemote({}, src, src_area_ + "/dir/", local_.Join("b"), "", {}).ok());
  EXPECT_EQ(ReadTree(local_.Join("b")), contents);

  // A local path with a slash: the remote path gains one, and the contents go into it.
  ASSERT_TRUE(transport_.SyncToRemote({}, local_.Join("up/"), dst, dst_area_ + "/c", "", {}).ok());
  EXPECT_EQ(ReadTree(dst_area_ + "/c"), contents);
  // Without: the directory itself arrives inside the (created) remote directory.
  ASSERT_TRUE(transport_.SyncToRemote({}, local_.Join("up"), dst, dst_area_ + "/d/e", "", {}).ok());
  EXPECT_EQ(ReadTree(dst_area_ + "/d/e"), nested_up);
}

TEST_F(TransferTest, SingleFiles) {
  WriteTree(src_area_, {{"one.txt", "one"}});
  WriteTree(local_.path(), {{"two.txt", "two"}});
  TaskHost src = PasswordLogin(hosts_->src), dst = PasswordLogin(hosts_->dst);
  ASSERT_TRUE(
      transport_.SyncFromRemote({}, src, src_area_ + "/one.txt", local_.Join("got.txt"), "", {})
          .ok());
  EXPECT_EQ(testing::ReadTextFile(local_.Join("got.txt")), "one");
  // The parent of the remote file is created first.
  const std::string target = dst_area_ + "/new/parent dir/target.txt";
  ASSERT_TRUE(transport_.SyncToRemote({}, local_.Join("two.txt"), dst, target, "", {}).ok());
  EXPECT_EQ(testing::ReadTextFile(target), "two");
}

TEST_F(TransferTest, RemoteDirectoryCreation) {
  WriteTree(local_.Join("up"), {{"f", "1"}});
  TaskHost dst = KeyLogin(hosts_->dst);
  // A relative path with a leading dash lands in the login directory, named exactly so.
  const std::string relative = "-kyr test 'dir' " + fs::path(dst_area_).filename().string();
  std::string home = ::getpwnam(dst.User.c_str())->pw_dir;
  ASSERT_TRUE(transport_.SyncToRemote({}, local_.Join("up/"), dst, relative, "", {}).ok());
  EXPECT_EQ(ReadTree(home + "/" + relative), (Tree{{"f", "1"}}));
  EXPECT_TRUE(RemoveAll(home + "/" + relative).ok());

  // A directory the account cannot create: two warnings, then the push runs (and fails).
  Recorder rec;
  // /root is not writable by the key account. The first warning comes from createRemoteDirectory;
  // the second is SyncToRemote repeating that error text after it.
  Status s = transport_.SyncToRemote({}, local_.Join("up/"), dst, "/root/kyr-denied/x", "",
                                     rec.Callback());
  EXPECT_THAT(s.text(), StartsWith("rsync exited with error: "));
  std::vector<std::string> lines = rec.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("[警告] 创建远程目录失败: exit status 1, 输出: mkdir: "));
  EXPECT_THAT(lines[0], HasSubstr("Permission denied"));
  const std::string warning = "[警告] ";
  // The second line equals the first with its "[警告] " prefix removed, which shows the error text
  // returned by createRemoteDirectory.
  EXPECT_EQ(lines[1],
            warning + "远程目录创建失败，将继续尝试同步: " + lines[0].substr(warning.size()));
}

TEST_F(TransferTest, FailuresCarryTheCause) {
  WriteTree(src_area_, {{"f", "1"}});
  TaskHost wrong_password = PasswordLogin(hosts_->src);
  wrong_password.Password += "-wrong";
  TaskHost refused = KeyLogin(hosts_->src);
  // Port 1 has no listener, so ssh's connection is refused.
  refused.Port = 1;
  struct Case {
    std::string name;
    TaskHost host;
    std::string path, prefix, cause;
  } cases[] = {
      {"wrong password", wrong_password, src_area_, "exit status 5", ""},
      // rsync ends with 12 or 255, depending on whether it notices ssh's exit first.
      {"refused connection", refused, src_area_, "exit status ", "Connection refused"},
      {"missing source", KeyLogin(hosts_->src), src_area_ + "/missing", "exit status 23",
       "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Status s =
        transport_.SyncFromRemote({}, c.host, c.path, local_.Join(c.name), "", rec.Callback());
    EXPECT_THAT(s.text(), StartsWith("rsync exited with error: " + c.prefix));
    EXPECT_THAT(s.text(), HasSubstr(", stderr: "));
    EXPECT_THAT(s.text(), HasSubstr(c.cause));
    // The last report line is the returned error text prefixed with "[错误] ".
    EXPECT_EQ(rec.Lines().back(), "[错误] " + s.text());
  }
}

// If ssh ever read a host or user as an option, ProxyCommand would run touch and create the
// witness file. Its absence, together with empty reports and no local "a", shows every case was
// refused before any process started.
TEST_F(TransferTest, UnsafeRequestsAreRefusedBeforeAnythingRuns) {
  const std::string witness = local_.Join("witness");
  TaskHost option_host = KeyLogin(hosts_->src);
  option_host.Host = "-oProxyCommand=touch " + witness;
  TaskHost option_user = KeyLogin(hosts_->src);
  option_user.User = "-oProxyCommand=touch " + witness;
  TaskHost blank_host = KeyLogin(hosts_->src);
  // A blank inside the host is refused as well, not only a leading dash.
  blank_host.Host += " -oProxyCommand=x";
  TaskHost dst = KeyLogin(hosts_->dst);
  WriteTree(local_.Join("up"), {{"f", "1"}});
  struct Case {
    std::string name;
    std::function<Status(const ProgressCallback&)> run;
    std::string error;
  } cases[] = {
      {"host option",
       [&](const ProgressCallback& p) {
         return transport_.SyncFromRemote({}, option_host, "/x", local_.Join("a"), "", p);
       },
       "invalid host " + Quote(option_host.Host)},
      {"user option",
       [&](const ProgressCallback& p) {
         return transport_.SyncToRemote({}, local_.Join("up/"), option_user, "/x", "", p);
       },
       "invalid user " + Quote(option_user.User)},
      {"blank in host",
       [&](const ProgressCallback& p) {
         return transport_.SyncFromRemote({}, blank_host, "/x", local_.Join("a"), "", p);
       },
       "invalid host " + Quote(blank_host.Host)},
      {"empty remote path",
       [&](const ProgressCallback& p) {
         return transport_.SyncToRemote({}, local_.Join("up/"), dst, "", "", p);
       },
       "refusing to push " + Quote(local_.Join("up/")) + " to " + Quote(dst.User + "@" + dst.Host) +
           ": the remote path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Status s = c.run(rec.Callback());
    EXPECT_THAT(s.text(), StartsWith(c.error));
    EXPECT_THAT(rec.Lines(), ::testing::IsEmpty());
  }
  EXPECT_FALSE(fs::exists(witness));
  EXPECT_FALSE(fs::exists(local_.Join("a")));
}

TEST_F(TransferTest, LocalSyncDirectAndOverAGivenRemoteShell) {
  WriteTree(local_.Join("from"), kTree);
  // With an empty remote shell, both ends are local paths.
  ASSERT_TRUE(transport_.Sync({}, local_.Join("from/"), local_.Join("to"), "", "", {}).ok());
  EXPECT_EQ(ReadTree(local_.Join("to")), kTree);

  const TestHost& dst = hosts_->dst;
  // The shell is handed to rsync as given; this test builds it from the key path, port and
  // accept-new option itself.
  const std::string shell = "ssh -p " + std::to_string(dst.port) + " -i " + dst.key_path +
                            " -o StrictHostKeyChecking=accept-new";
  ASSERT_TRUE(transport_
                  .Sync({}, local_.Join("from/"),
                        dst.key_user + "@" + dst.host + ":" + dst_area_ + "/remote", "copy", shell,
                        {})
                  .ok());
  EXPECT_EQ(ReadTree(dst_area_ + "/remote"), kTree);
}

// Writes `size` bytes that do not compress, so the transfer takes a while.
void WriteRandomFile(const std::string& path, size_t size) {
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 rng(42);
  std::vector<uint64_t> block(1 << 16);
  // Each pass writes one whole block of 65536 × 8 = 524288 bytes, so the size rounds up to whole
  // blocks; 512 MiB is exactly 1024 blocks. The fixed seed keeps the content the same on every
  // run.
  for (size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) v = rng();
    f.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
  }
}

uintmax_t BytesBelow(const std::string& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  // The error_code overloads keep files that rsync creates, renames or removes during the walk
  // from throwing.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

TEST_F(TransferTest, CancelInTheMiddleLeavesNoProcessOfTheRun) {
  WriteRandomFile(src_area_ + "/big.bin", size_t{512} << 20);
  // Every process of the run carries this path in its arguments, which is how they are found
  // later.
  const std::string cache = local_.Join("cancel-cache");  // Unique: names the run's processes.
  ASSERT_TRUE(MkdirAll(cache, 0755).ok());
  std::stop_source stop;
  std::set<int> groups;
  std::thread canceller([&] {
    // Wait until data is arriving, note the run's process groups, then cancel.
    testing::Eventually([&] { return BytesBelow(cache) > (1 << 20); });
    // The groups are noted before the stop, while the processes still exist.
    groups = GroupsOfProcessesHolding(cache);
    stop.request_stop();
  });
  Recorder rec;
  Status s = transport_.SyncFromRemote(stop.get_token(), KeyLogin(hosts_->src), src_area_ + "/",
                                       cache, "", rec.Callback());
  canceller.join();
  // The stop callback kills the run's group, so rsync's exit is described as "signal: killed".
  EXPECT_THAT(s.text(), StartsWith("rsync exited with error: signal: killed, stderr: "));
  EXPECT_EQ(rec.Lines().back(), "[错误] " + s.text());
  // The run's processes share one group, and it differs from the test's own group, so killing it
  // spares the test process.
  ASSERT_EQ(groups.size(), 1u);  // bash, rsync and ssh share the run's own group.
  EXPECT_NE(*groups.begin(), ::getpgid(0));
  // Killed processes vanish a moment after the signal; this waits for that, not for a time.
  EXPECT_TRUE(
      testing::Eventually([&] { return testing::ProcessesInGroup(*groups.begin()).empty(); }));
  EXPECT_FALSE(AnyCommandLineHolds(cache));
  // Fewer bytes than the full file show that the transfer stopped partway.
  EXPECT_LT(BytesBelow(cache), uintmax_t{512} << 20);
}

}  // namespace
}  // namespace kyr
