// The plugin end to end as its host drives it: the real program launched by the host-side
// launcher, the stand-in host API, real transfers between the sshd test hosts
// (scripts/test-hosts), every task operation over the wire, and a stop in mid-transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "host/api_server/api_server.h"
#include "host/plugin_client/launcher.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr::host {
namespace {

using std::chrono::milliseconds;

// The work host matches "work_host":1 in the config, the source host is registered with the API
// server under its key, and the destination host logs in by password.
constexpr uint64_t kWorkHost = 1;
constexpr uint64_t kSrcHost = 2;
constexpr uint64_t kDstHost = 3;

std::string Plugin() { return testing::BinDir() + "/kyr-rsync"; }

class PluginTest : public ::testing::Test {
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
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, work_.path());
    ASSERT_TRUE(MkdirAll(src_root_ + "/tree/sub dir", 0777).ok());
    testing::WriteTextFile(src_root_ + "/tree/a.txt", "alpha\n");
    // 5000 bytes in a directory whose name has a space, so the copy includes a larger file under
    // an awkward path.
    testing::WriteTextFile(src_root_ + "/tree/sub dir/b.bin", std::string(5000, 'b'));
    // The plugin reads its config as Base64-encoded JSON naming the API URL, its work directory
    // and work host 1.
    testing::WriteTextFile(work_.Join("config"),
                           Base64Encode(R"({"api":)" + Quote(api_->url()) + R"(,"work_dir":)" +
                                        Quote(work_.Join("work")) + R"(,"work_host":1})"));
  }

  void TearDown() override {
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  std::unique_ptr<PluginClient> Launch(bool mtls = false, bool multiplex = false) {
    LaunchOptions o;
    o.argv = {Plugin(), "--config", work_.Join("config")};
    // A socket directory per test, so a test can check afterwards that the plugin's socket is
    // gone.
    o.env["PLUGIN_UNIX_SOCKET_DIR"] = sockets_.path();
    o.auto_mtls = mtls;
    o.multiplex = multiplex;
    // Both callbacks swallow the plugin's output; a failed launch is reported and yields nullptr,
    // which callers check.
    o.on_stderr_line = [](std::string_view) {};
    o.on_stdio = [](plugin::StdioData::Channel, std::string_view) {};
    Result<std::unique_ptr<PluginClient>> client = PluginClient::Launch(std::move(o));
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(client).value() : nullptr;
  }

  // From the source host (logging in with its key, staged through the host API) to the
  // destination host (logging in with its password).
  RsyncCreateTaskRequest CopyRequest(const std::string& src, const std::string& dst) {
    const testing::TestHost& s = hosts_->src;
    const testing::TestHost& d = hosts_->dst;
    return {src,
            {kSrcHost, s.host, s.port, s.key_user, "privateKey", s.key_path, ""},
            dst,
            {kDstHost, d.host, d.port, d.password_user, "password", "", d.password},
            "copy"};
  }

  // Polls the task (a hang guard of two minutes) until pred holds.
  static RsyncTaskInfo WaitFor(Rsync& rsync, const std::string& id,
                               const std::function<bool(const RsyncTaskInfo&)>& pred) {
    RsyncTaskInfo last;
    // 6000 polls 20 ms apart make the two-minute guard; if pred never holds, the last successful
    // view is returned so the caller's checks show the final state.
    for (int i = 0; i < 6000; ++i) {
      Result<RsyncTaskInfo> view = rsync.QueryTask({id});
      if (view.ok()) last = *view;
      if (view.ok() && pred(last)) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return last;
  }
  // A plugin running a copy of a sparse file of the given size: long to send, nothing to
  // store at the source.
  struct LargeCopy {
    std::unique_ptr<PluginClient> client;
    std::unique_ptr<Rsync> rsync;
    std::string id;
  };
  LargeCopy StartLargeCopy(off_t size) {
    LargeCopy copy;
    // The empty file is extended by truncate, so it has the full size without any stored data.
    std::ofstream(src_root_ + "/tree/big").close();
    EXPECT_EQ(::truncate((src_root_ + "/tree/big").c_str(), size), 0);
    copy.client = Launch();
    if (!copy.client) return copy;
    copy.rsync = copy.client->Dispense<Rsync>().value();
    Result<RsyncCreateTaskResponse> created =
        copy.rsync->CreateTask(CopyRequest(src_root_ + "/tree/", dst_root_ + "/out"));
    EXPECT_TRUE(created.ok()) << created.error().message();
    if (created.ok()) copy.id = created->ID;
    return copy;
  }

  static bool Ended(const RsyncTaskInfo& t) {
    // The three statuses a task does not leave on its own.
    return t.Status == "success" || t.Status == "failed" || t.Status == "cancelled";
  }

  const testing::TestHosts* hosts_ = nullptr;
  testing::TempDir work_;
  testing::TempDir sockets_;
  std::string src_root_, dst_root_;
  std::unique_ptr<HostApiServer> api_;
};

TEST_F(PluginTest, CopiesATreeInEveryConnectionMode) {
  struct Mode {
    const char* name;
    bool mtls, multiplex;
  } modes[] = {{"plain", false, false},
               {"mtls", true, false},
               {"mux", false, true},
               {"mtls+mux", true, true}};
  // Each mode gets a fresh plugin and its own destination directory, so one mode's files cannot
  // satisfy another mode's checks.
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    std::unique_ptr<PluginClient> c = Launch(m.mtls, m.multiplex);
    ASSERT_TRUE(c);
    std::unique_ptr<Rsync> rsync = c->Dispense<Rsync>().value();
    std::string out = dst_root_ + "/" + m.name;
    Result<RsyncCreateTaskResponse> created =
        rsync->CreateTask(CopyRequest(src_root_ + "/tree/", out));
    ASSERT_TRUE(created.ok()) << created.error().message();
    RsyncTaskInfo done = WaitFor(*rsync, created->ID, Ended);
    EXPECT_EQ(done.Status, "success") << done.Error << " / " << done.LastLog;
    EXPECT_EQ(done.Progress, 100);
    EXPECT_EQ(testing::ReadTextFile(out + "/a.txt"), "alpha\n");
    EXPECT_EQ(testing::ReadTextFile(out + "/sub dir/b.bin"), std::string(5000, 'b'));
    // Stop must report a clean exit in every connection mode.
    EXPECT_EQ(c->Stop().value().code, 0);
  }
}

TEST_F(PluginTest, EveryOperationAndItsErrorsOverTheWire) {
  std::unique_ptr<PluginClient> c = Launch();
  ASSERT_TRUE(c);
  std::unique_ptr<Rsync> rsync = c->Dispense<Rsync>().value();
  Result<RsyncCreateTaskResponse> created =
      rsync->CreateTask(CopyRequest(src_root_ + "/tree/", dst_root_ + "/out"));
  ASSERT_TRUE(created.ok()) << created.error().message();
  const std::string id = created->ID;
  RsyncTaskInfo done = WaitFor(*rsync, id, Ended);
  ASSERT_EQ(done.Status, "success") << done.Error;
  EXPECT_EQ(done.Src, src_root_ + "/tree/");
  EXPECT_EQ(done.Dst, dst_root_ + "/out");
  EXPECT_EQ(done.Mode, "copy");
  EXPECT_FALSE(done.StartTime.starts_with("0001-01-01")) << done.StartTime;
  EXPECT_FALSE(done.EndTime.starts_with("0001-01-01")) << done.EndTime;

  // With one task created, {1, 10} lists it and {2, 10} lists nothing.
  Result<RsyncListTaskResponse> list = rsync->ListTask({1, 10});
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->Total, 1);
  ASSERT_EQ(list->Tasks.size(), 1u);
  EXPECT_EQ(list->Tasks[0], done);
  EXPECT_TRUE(rsync->ListTask({2, 10}).value().Tasks.empty());

  // Errors come back in gRPC's text form with code Unknown.
  const std::string unknown = "rpc error: code = Unknown desc = ";
  struct Case {
    const char* name;
    Status status;
    std::string error;
  } cases[] = {
      {"cancel finished", rsync->CancelTask({id}),
       unknown + "failed to cancel task: no running cancel function for task " + id},
      {"retry success", rsync->RetryTask({id}),
       unknown + "failed to retry task: only failed or cancelled tasks can be retried (current "
                 "status: success)"},
      {"delete", rsync->DeleteTask({id}), ""},
      {"delete again", rsync->DeleteTask({id}),
       unknown + "failed to delete task: task " + id + " not found"},
      {"retry deleted", rsync->RetryTask({id}),
       unknown + "failed to retry task: task " + id + " not found"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(cs.status.ok() ? "" : cs.status.error().message(), cs.error);
  }
  // Once deleted, the task cannot be queried and the list total drops to 0.
  EXPECT_EQ(rsync->QueryTask({id}).error().message(), unknown + "task not found");
  EXPECT_EQ(rsync->ListTask({1, 10}).value().Total, 0);
  EXPECT_EQ(c->Stop().value().code, 0);
}

TEST_F(PluginTest, CancelsAndRetriesARunningTask) {
  // 2 GiB (2 << 30 bytes) keeps the transfer running long enough to cancel it partway through.
  LargeCopy copy = StartLargeCopy(2LL << 30);
  ASSERT_FALSE(copy.id.empty());
  Rsync& rsync = *copy.rsync;
  RsyncTaskInfo running =
      WaitFor(rsync, copy.id, [](const RsyncTaskInfo& t) { return t.Status != "pending"; });
  ASSERT_EQ(running.Status, "running") << running.Error;
  EXPECT_TRUE(rsync.CancelTask({copy.id}).ok());
  RsyncTaskInfo cancelled = WaitFor(rsync, copy.id, [](const RsyncTaskInfo& t) {
    // The error names the step the cancel interrupted; here the transfer is expected to be in
    // step1.
    return t.Error.starts_with("cancelled during");
  });
  EXPECT_EQ(cancelled.Status, "cancelled");
  EXPECT_EQ(cancelled.Error, "cancelled during step1");
  // Retrying a cancelled task must clear its error and move it out of cancelled.
  Status retried = rsync.RetryTask({copy.id});
  ASSERT_TRUE(retried.ok()) << retried.error().message();
  RsyncTaskInfo again = rsync.QueryTask({copy.id}).value();
  EXPECT_NE(again.Status, "cancelled");
  EXPECT_EQ(again.Error, "");
  EXPECT_EQ(copy.client->Stop().value().code, 0);
}

TEST_F(PluginTest, ShutdownInMidTransferLeavesNothingRunning) {
  // 4 GiB, so the transfer is still running when Stop is called.
  LargeCopy copy = StartLargeCopy(4LL << 30);
  ASSERT_FALSE(copy.id.empty());
  PluginClient* c = copy.client.get();

  // Wait (a hang guard of a minute) until the transfer's programs run under the plugin.
  std::map<int, std::string> children;
  auto has = [&](const char* name) {
    for (const auto& [pid, comm] : children) {
      if (comm == name) return true;
    }
    return false;
  };
  // 3000 polls 20 ms apart make the one-minute guard; children maps each descendant pid to its
  // command name.
  for (int i = 0; i < 3000 && !(has("rsync") && has("ssh")); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    children = testing::DescendantProcesses(c->pid());
  }
  ASSERT_TRUE(has("rsync") && has("ssh")) << "no transfer seen under the plugin";
  EXPECT_EQ(copy.rsync->QueryTask({copy.id}).value().Status, "running");
  // Taken before Stop so the socket file can be checked for afterwards.
  std::string socket = c->handshake().address;

  Result<ExitStatus> status = c->Stop();
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Even with a transfer running, the plugin must end with code 0.
  EXPECT_EQ(status->code, 0) << status->Description();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << "socket left behind";
  // Killed children may need a moment to be reaped by their new parent (a hang guard only).
  std::map<int, std::string> alive;
  // 500 polls 20 ms apart, ten seconds at most; only pids seen before Stop are checked.
  for (int i = 0; i < 500; ++i) {
    alive.clear();
    for (const auto& [pid, comm] : children) {
      if (testing::ProcessAlive(pid)) alive[pid] = comm;
    }
    if (alive.empty()) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  for (const auto& [pid, comm] : alive)
    ADD_FAILURE() << comm << " " << pid << " outlived the plugin";
}

TEST_F(PluginTest, ShutdownDoesNotWaitForACallStuckInTheService) {
  std::unique_ptr<PluginClient> c = Launch();
  ASSERT_TRUE(c);
  std::unique_ptr<Rsync> rsync = c->Dispense<Rsync>().value();
  // The size probe on the source host never answers, so CreateTask stays in the service.
  CannedReply hang;
  hang.hang = true;
  // Makes the API server's /commands reply hang, so CreateTask blocks inside the plugin.
  api_->SetReply("/commands", hang);
  std::thread create([&] {
    Result<RsyncCreateTaskResponse> r =
        rsync->CreateTask(CopyRequest(src_root_ + "/tree/", dst_root_ + "/out"));
    EXPECT_FALSE(r.ok());  // The plugin stopped under it.
  });
  // Waits up to a minute until the API server holds exactly one hanging request.
  for (int i = 0; i < 3000 && api_->hanging() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(api_->hanging(), 1);
  // Stop runs while CreateTask is still blocked in the plugin.
  Result<ExitStatus> status = c->Stop();
  ASSERT_TRUE(status.ok()) << status.error().message();
  // Ended by itself within the host's 2 seconds, not killed by the host.
  EXPECT_EQ(status->code, 0) << status->Description();
  // Released only after Stop has returned, so the plugin's exit cannot have depended on this
  // reply; the create thread can then finish.
  api_->ReleaseHanging();
  create.join();
}

}  // namespace
}  // namespace kyr::host
