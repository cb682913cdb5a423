// A host's ssh service goes away in the middle of a transfer, with the real plugin: the task
// fails with its step's error text, its worker slot and its space registration are given back,
// and once the host is back a retry succeeds. The host that goes away is a private sshd of this
// test; the shared test hosts stay untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "host/api_server/api_server.h"
#include "host/harness/plugin_harness.h"
#include "host/harness/private_sshd.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr::host {
namespace {

using ::testing::StartsWith;

// Sparse files: long to send, nothing to store at the source.
constexpr int kSourceFiles = 256;
constexpr int64_t kSourceFileSize = 8LL << 20;

class SshdFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = &testing::RequireTestHosts();
    auto sshd = PrivateSshd::Start(sshd_dir_.path());
    ASSERT_TRUE(sshd.ok()) << sshd.error().message();
    sshd_ = std::move(sshd).value();
    auto api = StartHostApi(work_.path());
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(api).value();
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, work_.path());
    for (const char* tree : {"step1", "step2", "other1", "other2"}) {
      MakeSparseTree(src_root_ + "/" + tree, kSourceFiles, kSourceFileSize);
    }
    ASSERT_TRUE(MkdirAll(src_root_ + "/small", 0755).ok());
    testing::WriteTextFile(src_root_ + "/small/a.txt", "alpha\n");
    auto plugin = RunningPlugin::Launch({work_.Join("config"), sockets_.path(), {}});
    ASSERT_TRUE(plugin.ok()) << plugin.error().message();
    plugin_ = std::move(plugin).value();
  }

  void TearDown() override {
    plugin_.reset();
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  // Makes the size probe of every following create report `size` bytes.
  void ReportSourceSize(int64_t size) {
    api_->SetReply("/commands",
                   CannedReply{200, "application/json",
                               R"({"code":0,"message":"ok","data":{"host_id":2,"result":")" +
                                   std::to_string(size) + R"(\t/src"}})"});
  }

  // Most of the space the cache file system has free: one task of this size fits, two do not.
  int64_t MostOfTheFreeSpace() {
    struct statvfs fs;
    EXPECT_EQ(::statvfs(work_.path().c_str(), &fs), 0);
    return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize) / 10 * 6;
  }

  Result<RsyncCreateTaskResponse> Copy(const std::string& tree, const testing::TestHost& src,
                                       const testing::TestHost& dst) {
    return plugin_->rsync().CreateTask({src_root_ + "/" + tree + "/",
                                        PasswordLogin(kSrcHostId, src), dst_root_ + "/" + tree,
                                        PasswordLogin(kDstHostId, dst), "copy"});
  }

  const testing::TestHosts* hosts_ = nullptr;
  testing::TempDir work_, sockets_, sshd_dir_;
  std::string src_root_, dst_root_;
  std::unique_ptr<PrivateSshd> sshd_;
  std::unique_ptr<HostApiServer> api_;
  std::unique_ptr<RunningPlugin> plugin_;
};

TEST_F(SshdFaultTest, AHostThatGoesAwayFailsTheStepAndARetrySucceedsOnceItIsBack) {
  Rsync& rsync = plugin_->rsync();
  const std::string shortage = "rpc error: code = Unknown desc = failed to create task: 空间不足: ";
  struct Case {
    int step;
    std::string tree;
    testing::TestHost src, dst;
    std::string step_word;
    std::string id = "";
  } cases[] = {
      {1, "step1", sshd_->As(hosts_->src), hosts_->dst, "src_to_center"},
      {2, "step2", hosts_->src, sshd_->As(hosts_->dst), "center_to_dst"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    const int64_t size = MostOfTheFreeSpace();
    ReportSourceSize(size);
    Result<RsyncCreateTaskResponse> created = Copy(c.tree, c.src, c.dst);
    ASSERT_TRUE(created.ok()) << created.error().message();
    c.id = created->ID;
    const int64_t base = c.step == 1 ? 1 : 50;
    RsyncTaskInfo moving = WaitForTask(rsync, c.id, [&](const RsyncTaskInfo& t) {
      return TaskEnded(t) || (t.Step == c.step_word && t.Progress > base);
    });
    ASSERT_EQ(moving.Status, "running") << "the transfer ended before the host went away";
    // Its space is held: a second task of the same size does not fit.
    Result<RsyncCreateTaskResponse> refused = Copy("small", hosts_->src, hosts_->dst);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().message(),
                StartsWith(shortage + "需要 " + std::to_string(size) + " 字节, 可用 "));

    sshd_->Stop();
    RsyncTaskInfo failed = WaitForTask(rsync, c.id, TaskEnded);
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(failed.Step, c.step_word);
    EXPECT_THAT(failed.Error, StartsWith("step" + std::to_string(c.step) + " error: "));
    EXPECT_THAT(failed.Error, ::testing::HasSubstr("rsync"));

    // Its space and its slot are free again: a task of the same size is admitted and runs.
    Result<RsyncCreateTaskResponse> next = Copy("small", hosts_->src, hosts_->dst);
    ASSERT_TRUE(next.ok()) << next.error().message();
    RsyncTaskInfo done = WaitForTask(rsync, next->ID, TaskEnded);
    EXPECT_EQ(done.Status, "success") << done.Error;
    ASSERT_TRUE(sshd_->Restart().ok());
  }

  // Both slots are free: two new transfers run at the same time.
  api_->SetReply("/commands", std::nullopt);
  std::vector<std::string> pair;
  for (const char* tree : {"other1", "other2"}) {
    Result<RsyncCreateTaskResponse> created = Copy(tree, hosts_->src, hosts_->dst);
    ASSERT_TRUE(created.ok()) << created.error().message();
    pair.push_back(created->ID);
  }
  EXPECT_TRUE(testing::Eventually(
      [&] {
        for (const std::string& id : pair) {
          if (rsync.QueryTask({id}).value().Status != "running") return false;
        }
        return true;
      },
      std::chrono::minutes(2)))
      << "the two transfers never ran side by side";
  for (const std::string& id : pair) {
    ASSERT_TRUE(rsync.CancelTask({id}).ok());
    WaitForTask(rsync, id,
                [](const RsyncTaskInfo& t) { return t.Error.starts_with("cancelled during"); });
  }

  // With the host back, each failed task succeeds on retry (one at a time: each holds most of
  // the free space), with a smaller tree to copy.
  for (Case& c : cases) {
    SCOPED_TRACE("retry of step " + std::to_string(c.step));
    ASSERT_TRUE(RemoveAll(src_root_ + "/" + c.tree + "/d").ok());
    ASSERT_TRUE(MkdirAll(src_root_ + "/" + c.tree + "/d", 0755).ok());
    testing::WriteTextFile(src_root_ + "/" + c.tree + "/d/a.txt", c.tree);
    Status retried = rsync.RetryTask({c.id});
    ASSERT_TRUE(retried.ok()) << retried.error().message();
    RsyncTaskInfo done = WaitForTask(rsync, c.id, TaskEnded);
    EXPECT_EQ(done.Status, "success") << done.Error;
    // The source ends in a slash: its contents, here the one directory d, arrive as they are.
    EXPECT_EQ(testing::ReadTextFile(dst_root_ + "/" + c.tree + "/d/a.txt"), c.tree);
  }
}

}  // namespace
}  // namespace kyr::host
