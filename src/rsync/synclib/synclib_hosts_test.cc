// The engine with the real rsync transport against the sshd test hosts (scripts/test-hosts).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "rsync/scheduler/test_fakes.h"
#include "rsync/synclib/synclib.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using ::testing::HasSubstr;
using testing::TestHost;
using testing::WaitUntil;

// Positional TaskHost records. A key login carries a key path and no password, and a password
// login the reverse. The first field is 1 for key logins and 2 for password logins.
SyncHost KeyLogin(const TestHost& h) {
  return {1, h.host, h.port, h.key_user, "privateKey", h.key_path, ""};
}
SyncHost PasswordLogin(const TestHost& h, const std::string& password) {
  return {2, h.host, h.port, h.password_user, "password", "", password};
}

// A directory below a test host's data dir, removed afterwards.
class HostDir {
 public:
  // The pid in the name keeps concurrent test processes that share a host apart. Anything left by
  // an earlier run is removed first.
  HostDir(const TestHost& h, const std::string& name)
      : path_(h.data_dir + "/engine-" + std::to_string(::getpid()) + "-" + name) {
    (void)RemoveAll(path_);
  }
  ~HostDir() { (void)RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes files (relative path -> content) below root, readable by every test account.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files) {
  for (const auto& [rel, content] : files) {
    const std::string path = root + "/" + rel;
    // The parent is everything before the last slash, e.g. root/sub/deeper for
    // root/sub/deeper/c.txt.
    ASSERT_TRUE(MkdirAll(path.substr(0, path.rfind('/')), 0755).ok());
    kyr::testing::WriteTextFile(path, content);
    ::chmod(path.c_str(), 0644);
  }
}

// Processes whose command line mentions text.
std::vector<std::string> ProcessesMentioning(const std::string& text) {
  std::vector<std::string> found;
  // If /proc cannot be opened, nothing is found, and the leftover-process check passes without
  // checking anything.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    // Only entries whose names start with a digit are process directories; the rest are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that ends meanwhile fails to read (ESRCH) and mentions nothing.
    Result<std::string> cmdline = ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    // cmdline holds the arguments separated by NUL bytes, so text without a NUL can only match
    // inside a single argument.
    if (cmdline.ok() && cmdline->find(text) != std::string::npos) found.push_back(e->d_name);
  }
  ::closedir(proc);
  return found;
}

class SyncLibHostsTest : public ::testing::Test {
 protected:
  // hosts_, work_ and lib_ are built in declaration order, so the temporary directory exists
  // before lib_ takes paths inside it.
  SyncLibHostsTest()
      : hosts_(kyr::testing::RequireTestHosts()),
        lib_(work_.Join("data/rsync"), 2, work_.Join("data/rsync/tmp")) {}

  TaskInfo WaitForEnd(const std::string& id) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::string s = lib_.QueryTask(id)->Status;
          return s == "success" || s == "failed" || s == "cancelled";
        },
        std::chrono::seconds(120)));
    return *lib_.QueryTask(id);
  }
  std::string TaskLog(const std::string& id) {
    return kyr::testing::ReadTextFile(work_.Join("data/rsync/logs/" + id + "/task.log"));
  }

  const testing::TestHosts& hosts_;
  kyr::testing::TempDir work_;
  SyncLib lib_;
};

TEST_F(SyncLibHostsTest, CopiesATreeInTwoSteps) {
  HostDir src(hosts_.src, "tree"), dst(hosts_.dst, "out");
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha\n"}, {"sub/b.txt", "beta\n"}, {"sub/deeper/c 中文.txt", "gamma\n"}};
  WriteTree(src.path(), files);

  // The source uses key login and the destination uses password login, so both authentication
  // paths run in one task.
  Result<std::string> id = lib_.CreateTaskWithKnownSize(
      KeyLogin(hosts_.src), src.path(), PasswordLogin(hosts_.dst, hosts_.dst.password), dst.path(),
      "copy", 1024);
  ASSERT_TRUE(id.ok()) << id.error().message();
  TaskInfo t = WaitForEnd(*id);
  ASSERT_EQ(t.Status, "success") << t.Error;
  EXPECT_EQ(t.Progress, 100);
  EXPECT_EQ(t.LastLog, "task completed successfully");
  // The cache held the single directory "tree...", so its contents arrive at the destination.
  for (const auto& [rel, content] : files) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(kyr::testing::ReadTextFile(dst.path() + "/" + rel), content);
  }
  struct stat st;
  EXPECT_NE(::stat(t.CacheDir.c_str(), &st), 0) << "the cache is removed after success";
  const std::string log = TaskLog(*id);
  // The logged source path is the cache dir plus the last component of the source path, with a
  // trailing slash.
  EXPECT_THAT(log, HasSubstr("中心源路径: " + t.CacheDir + "/" +
                             src.path().substr(src.path().rfind('/') + 1) + "/\n"));
  EXPECT_THAT(log, HasSubstr("STEP 2 完成: 成功从中心服务器同步到目标服务器"));
  EXPECT_THAT(log, HasSubstr("任务总耗时: "));
  // The destination password must never reach the log.
  EXPECT_THAT(log, ::testing::Not(HasSubstr(hosts_.dst.password)));
}

TEST_F(SyncLibHostsTest, StepOneFailuresThenARetry) {
  HostDir src(hosts_.src, "late"), dst(hosts_.dst, "late-out");
  struct Case {
    std::string name;
    SyncHost host;
    std::string want_last_log;
  } cases[] = {
      {"wrong password", PasswordLogin(hosts_.src, "not-the-password"),
       "权限被拒绝，请检查认证信息是否正确"},
      {"missing path", KeyLogin(hosts_.src), "文件或目录不存在，请检查源路径 " + src.path()},
  };
  std::string missing_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> id =
        lib_.CreateTaskWithKnownSize(c.host, src.path(), KeyLogin(hosts_.dst), dst.path(), "", 1);
    ASSERT_TRUE(id.ok());
    TaskInfo t = WaitForEnd(*id);
    EXPECT_EQ(t.Status, "failed");
    EXPECT_EQ(t.Step, "src_to_center");
    EXPECT_EQ(t.LastLog, c.want_last_log);
    EXPECT_THAT(t.Error, ::testing::StartsWith("step1 error: rsync exited with error: "));
    EXPECT_THAT(TaskLog(*id), HasSubstr("STEP 1 失败: " + c.want_last_log));
    // After the loop this holds the id of the last case, the missing-path one, whose source is
    // created next.
    missing_id = *id;
  }

  // Once the source exists, a retry of the failed task copies it.
  WriteTree(src.path(), {{"now-here.txt", "arrived\n"}});
  ASSERT_TRUE(lib_.RetryTask(missing_id).ok());
  TaskInfo t = WaitForEnd(missing_id);
  ASSERT_EQ(t.Status, "success") << t.Error;
  EXPECT_EQ(kyr::testing::ReadTextFile(dst.path() + "/now-here.txt"), "arrived\n");
  const std::string log = TaskLog(missing_id);
  // A second task-start line after the first shows the retry appended to the log instead of
  // truncating it.
  size_t first = log.find("任务开始: " + missing_id);
  EXPECT_NE(log.find("任务开始: " + missing_id, first + 1), std::string::npos)
      << "the retry appends to the same log";
}

TEST_F(SyncLibHostsTest, CancelStopsARealTransfer) {
  HostDir src(hosts_.src, "big"), dst(hosts_.dst, "big-out");
  // Random data does not compress, so the pull takes long enough to be caught in the middle.
  ASSERT_TRUE(MkdirAll(src.path(), 0755).ok());
  // Writes four parts of 100000000 random bytes each. $0 is the source path, passed as the first
  // argument after the -c script, and chmod lets every test account read the files.
  kyr::testing::ProcessResult made = kyr::testing::RunProcess(
      {"bash", "-c",
       "for i in 1 2 3 4; do head -c 100000000 /dev/urandom > \"$0/part$i\"; done; "
       "chmod -R a+rX \"$0\"",
       src.path()});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // With the trailing slash, rsync copies the directory's contents rather than the directory
  // itself.
  Result<std::string> id = lib_.CreateTaskWithKnownSize(KeyLogin(hosts_.src), src.path() + "/",
                                                        KeyLogin(hosts_.dst), dst.path(), "", 1);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(WaitUntil([&] {
    TaskInfo t = *lib_.QueryTask(*id);
    // Waiting for a progress line ensures the transfer is actually under way, not just queued,
    // when the cancel arrives.
    return t.Status == "running" && t.LastLog.starts_with("[进度: ");
  }));
  const std::string cache = lib_.QueryTask(*id)->CacheDir;
  ASSERT_TRUE(lib_.CancelTask(*id).ok());

  // Waits for the step-specific error text before checking the rest of the record.
  ASSERT_TRUE(WaitUntil([&] { return lib_.QueryTask(*id)->Error == "cancelled during step1"; }));
  TaskInfo t = *lib_.QueryTask(*id);
  EXPECT_EQ(t.Status, "cancelled");
  EXPECT_EQ(t.LastLog, "任务在STEP 1被取消");
  EXPECT_THAT(TaskLog(*id), HasSubstr("任务在STEP 1被取消\n"));
  // Any process whose command line still names the cache path would be a leftover transfer from
  // this run.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesMentioning(cache).empty(); }))
      << "no process of the run is left";
  EXPECT_NE(::access(dst.path().c_str(), F_OK), 0) << "step 2 never ran";
}

}  // namespace
}  // namespace kyr
