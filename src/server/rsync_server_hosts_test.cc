// The task service end to end in one process: the real engine and rsync transport, the sshd
// test hosts (scripts/test-hosts) and the stand-in host API, which stages keys on this machine
// and runs du on the source host over ssh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "host/api_server/api_server.h"
#include "server/rsync_server.h"
#include "testutil/log_capture.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr {
namespace {

using testing::ReadTextFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteTextFile;

constexpr uint64_t kWorkHost = 1;
constexpr uint64_t kSrcHost = 2;
constexpr uint64_t kDstHost = 3;
constexpr uint64_t kUnknownHost = 99;  // Not in the stand-in's host table.

class RsyncServerHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = &testing::RequireTestHosts();
    HostApiServerOptions options;
    options.hosts[kWorkHost] = HostEndpoint{};
    const testing::TestHost& src = hosts_->src;
    options.hosts[kSrcHost] =
        HostEndpoint{false, src.key_user, src.host, src.port, src.key_path, ""};
    auto api = HostApiServer::Start(options);
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(api).value();
    // Trees live in the hosts' shared data directories, one fresh directory per test.
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, work_.path());
    ASSERT_TRUE(MkdirAll(src_root_ + "/tree/sub dir", 0777).ok());
    WriteTextFile(src_root_ + "/tree/a.txt", "alpha\n");
    WriteTextFile(src_root_ + "/tree/sub dir/it's.bin", std::string(5000, 'b'));
    PluginInitConfig cfg;
    cfg.API = api_->url();
    cfg.WorkDir = work_.path();
    cfg.WorkHost = kWorkHost;
    Status s = service_.Initialize(cfg, &log_.logger());
    ASSERT_TRUE(s.ok()) << s.text();
  }

  void TearDown() override {
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  RsyncHost KeyHost(uint64_t id, const testing::TestHost& h) {
    return RsyncHost{id, h.host, h.port, h.key_user, "privateKey", h.key_path, ""};
  }
  RsyncHost PasswordHost(uint64_t id, const testing::TestHost& h) {
    return RsyncHost{id, h.host, h.port, h.password_user, "password", "", h.password};
  }

  RsyncTaskInfo WaitForEnd(const std::string& id) {
    RsyncTaskInfo last;
    for (int i = 0; i < 6000; ++i) {
      Result<RsyncTaskInfo> view = service_.QueryTask({id});
      if (view.ok()) last = *view;
      if (last.Status == "success" || last.Status == "failed" || last.Status == "cancelled") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return last;
  }

  TaskInfo StoredTask(const std::string& id) {
    Result<TaskInfo> t =
        DecodeTaskFile(ReadTextFile(work_.path() + "/data/rsync/task-" + id + ".json"));
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : TaskInfo{};
  }

  void ExpectCopied() {
    EXPECT_EQ(ReadTextFile(dst_root_ + "/out/a.txt"), "alpha\n");
    EXPECT_EQ(ReadTextFile(dst_root_ + "/out/sub dir/it's.bin"), std::string(5000, 'b'));
  }

  const testing::TestHosts* hosts_ = nullptr;
  TempDir work_;
  std::string src_root_, dst_root_;
  std::unique_ptr<HostApiServer> api_;
  testing::LogCapture log_;
  RsyncServer service_;
};

TEST_F(RsyncServerHostsTest, CopiesATreeWithStagedKeysAndAProbedSize) {
  RsyncCreateTaskRequest req{src_root_ + "/tree/", KeyHost(kSrcHost, hosts_->src),
                             dst_root_ + "/out", KeyHost(kDstHost, hosts_->dst), "copy"};
  Result<RsyncCreateTaskResponse> r = service_.CreateTask(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  RsyncTaskInfo done = WaitForEnd(r->ID);
  ASSERT_EQ(done.Status, "success") << done.Error << " / " << done.LastLog;
  EXPECT_EQ(done.Progress, 100);
  ExpectCopied();
  // Both keys were staged under the hosts' addresses and the engine used the copies.
  TaskInfo task = StoredTask(r->ID);
  EXPECT_EQ(task.SrcHost.KeyPath, service_.keyDir() + "/" + hosts_->src.host);
  EXPECT_EQ(task.DstHost.KeyPath, service_.keyDir() + "/" + hosts_->dst.host);
  EXPECT_EQ(ReadTextFile(task.SrcHost.KeyPath), ReadTextFile(hosts_->src.key_path));
  // The size came from du on the source host, over ssh.
  testing::ProcessResult du = testing::RunProcess({"du", "-sb", "--", req.Src});
  EXPECT_EQ(std::to_string(task.KnownSize) + "\t" + req.Src + "\n", du.out);
  EXPECT_TRUE(log_.Has("[INFO]  rsync: successfully got file size: size=" +
                       std::to_string(task.KnownSize)));
}

TEST_F(RsyncServerHostsTest, CopiesWithPasswordsAndEstimatesAnUnknownSize) {
  RsyncCreateTaskRequest req{src_root_ + "/tree/", PasswordHost(kUnknownHost, hosts_->src),
                             dst_root_ + "/out", PasswordHost(kDstHost, hosts_->dst), ""};
  Result<RsyncCreateTaskResponse> r = service_.CreateTask(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  RsyncTaskInfo done = WaitForEnd(r->ID);
  ASSERT_EQ(done.Status, "success") << done.Error << " / " << done.LastLog;
  ExpectCopied();
  for (const RecordedRequest& request : api_->Requests()) EXPECT_NE(request.target, "/actions");
  EXPECT_EQ(StoredTask(r->ID).KnownSize, 0);
  EXPECT_TRUE(
      log_.Has("[WARN]  rsync: failed to get remote file size, will use estimation logic: "
               "error=\"failed to get remote file size: received error response: 400 "
               "Bad Request\"\n"));
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(hosts_->src.password), std::string::npos) << line;
  }
}

TEST_F(RsyncServerHostsTest, CancelsRetriesAndDeletesARealTransfer) {
  // Large and incompressible enough to be still on its way when the cancel arrives.
  testing::ProcessResult made = testing::RunProcess(
      {"bash", "-c", "head -c 268435456 /dev/urandom > \"$0\"", src_root_ + "/tree/big.bin"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  RsyncCreateTaskRequest req{src_root_ + "/tree/", KeyHost(kSrcHost, hosts_->src),
                             dst_root_ + "/out", KeyHost(kDstHost, hosts_->dst), "copy"};
  Result<RsyncCreateTaskResponse> r = service_.CreateTask(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string id = r->ID;
  for (int i = 0; i < 3000 && service_.QueryTask({id})->Status != "running"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(service_.CancelTask({id}).ok());
  RsyncTaskInfo cancelled = WaitForEnd(id);
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_FALSE(std::filesystem::exists(dst_root_ + "/out/big.bin"));

  Status retried;
  for (int i = 0; i < 3000 && !(retried = service_.RetryTask({id})).ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(retried.ok()) << retried.text();
  RsyncTaskInfo done = WaitForEnd(id);
  ASSERT_EQ(done.Status, "success") << done.Error << " / " << done.LastLog;
  ExpectCopied();
  EXPECT_EQ(std::filesystem::file_size(dst_root_ + "/out/big.bin"), 268435456u);

  ASSERT_TRUE(service_.DeleteTask({id}).ok());
  EXPECT_EQ(service_.QueryTask({id}).error().message(), "task not found");
  EXPECT_EQ(service_.ListTask({1, 10})->Total, 0);
  Status again = service_.CancelTask({id});
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), StartsWith("failed to cancel task: "));
}

}  // namespace
}  // namespace kyr
