// The real plugin is killed (SIGKILL) at random moments while transfers report progress and
// callers create, cancel and delete tasks: every task file is complete, a plugin started again
// on the same work directory loads every task as its file says, and nothing the killed plugin
// started keeps running.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "host/api_server/api_server.h"
#include "host/harness/plugin_harness.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr::host {
namespace {

constexpr int kRounds = 6;
// Sparse files: long to send, nothing to store at the source.
constexpr int kSourceFiles = 1000;
constexpr int64_t kSourceFileSize = 8LL << 20;

class KillFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = &testing::RequireTestHosts();
    HostApiServerOptions options;
    options.hosts[kWorkHostId] = HostEndpoint{};  // Key files are staged on this machine.
    auto api = StartHostApi(work_.path(), options);
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(api).value();
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, work_.path());
    ASSERT_TRUE(MkdirAll(src_root_ + "/small", 0755).ok());
    testing::WriteTextFile(src_root_ + "/small/a.txt", "alpha\n");
    MakeSparseTree(src_root_ + "/large0", kSourceFiles, kSourceFileSize);
    MakeSparseTree(src_root_ + "/large1", kSourceFiles, kSourceFileSize);
  }

  void TearDown() override {
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  std::unique_ptr<RunningPlugin> Launch(const std::string& marker) {
    auto plugin =
        RunningPlugin::Launch({work_.Join("config"), sockets_.path(), {{"KYR_FAULT_RUN", marker}}});
    EXPECT_TRUE(plugin.ok()) << plugin.error().message();
    return plugin.ok() ? std::move(plugin).value() : nullptr;
  }

  RsyncCreateTaskRequest Copy(const std::string& tree) {
    return {src_root_ + "/" + tree + "/", KeyLogin(kSrcHostId, hosts_->src), dst_root_ + "/" + tree,
            PasswordLogin(kDstHostId, hosts_->dst), "copy"};
  }

  // Every task file decodes; the ids they hold.
  std::set<std::string> CheckTaskFiles() {
    std::set<std::string> ids;
    for (const auto& [name, task] : ReadTaskFiles(work_.Join("work/data/rsync"))) {
      EXPECT_TRUE(task.ok()) << name << ": " << task.error().message();
      if (task.ok()) ids.insert(task->ID);
    }
    return ids;
  }

  const testing::TestHosts* hosts_ = nullptr;
  testing::TempDir work_, sockets_;
  std::string src_root_, dst_root_;
  std::unique_ptr<HostApiServer> api_;
};

// Creates, cancels and deletes small tasks until the plugin stops answering.
void Churn(Rsync& rsync, const RsyncCreateTaskRequest& request, const std::atomic<bool>& stop) {
  while (!stop) {
    Result<RsyncCreateTaskResponse> created = rsync.CreateTask(request);
    if (!created.ok()) return;
    (void)rsync.CancelTask({created->ID});
    (void)rsync.DeleteTask({created->ID});
  }
}

TEST_F(KillFaultTest, KilledAtRandomMomentsLosesNoTaskAndLeavesNoProcess) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(300, 3000);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string marker =
        "KYR_FAULT_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(round);
    std::unique_ptr<RunningPlugin> plugin = Launch(marker.substr(marker.find('=') + 1));
    ASSERT_TRUE(plugin);
    Rsync& rsync = plugin->rsync();

    // Every task saved so far loads again, as its file says.
    std::map<std::string, Result<TaskInfo>> files = ReadTaskFiles(work_.Join("work/data/rsync"));
    Result<RsyncListTaskResponse> loaded = rsync.ListTask({1, 100000});
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->Total, static_cast<int64_t>(files.size()));
    for (const RsyncTaskInfo& view : loaded->Tasks) {
      auto file = files.find("task-" + view.ID + ".json");
      ASSERT_NE(file, files.end()) << view.ID;
      ASSERT_TRUE(file->second.ok());
      EXPECT_EQ(view.Status, file->second->Status) << view.ID;
      EXPECT_EQ(view.Progress, file->second->Progress) << view.ID;
      EXPECT_EQ(view.LastLog, file->second->LastLog) << view.ID;
    }

    // Two large transfers and a waiting task, progress flowing, callers busy.
    for (const char* tree : {"large0", "large1", "small"}) {
      Result<RsyncCreateTaskResponse> created = rsync.CreateTask(Copy(tree));
      ASSERT_TRUE(created.ok()) << created.error().message();
    }
    std::atomic<bool> stop = false;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] { Churn(rsync, Copy("small"), stop); });
    }
    // The transfers' programs carry the marker, so they are found even once reparented.
    ASSERT_TRUE(testing::Eventually([&] {
      std::set<std::string> names;
      for (const auto& [pid, comm] : testing::ProcessesWithEnv(marker)) names.insert(comm);
      return names.contains("rsync") && names.contains("ssh");
    })) << "no transfer seen under the plugin";
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ASSERT_EQ(::kill(plugin->pid(), SIGKILL), 0);
    stop = true;
    for (std::thread& t : callers) t.join();
    plugin.reset();

    // rsync, ssh, sshpass and bash end with the plugin (a hang guard, not a time limit).
    std::map<int, std::string> left;
    testing::Eventually([&] {
      left = testing::ProcessesWithEnv(marker);
      return left.empty();
    });
    for (const auto& [pid, comm] : left) {
      ADD_FAILURE() << comm << " " << pid << " outlived the killed plugin";
      ::kill(pid, SIGKILL);
    }
    CheckTaskFiles();
  }
}

}  // namespace
}  // namespace kyr::host
