// The task directory fills up or stops being writable while a transfer runs, with the real
// plugin: every failed save is reported on the plugin's captured standard output, the plugin
// keeps answering, the task file keeps its last good content, and once the fault is gone the
// file catches up with the record.
//
// The task directory gets a small file system of its own (a 1 MiB tmpfs), so that it can be
// filled, made read-only or immutable, faults that also stop root; the cache and the task logs
// stay on the big file system. The mounts live in a private mount namespace of this test
// program, so they vanish with it whatever happens.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/api_server/api_server.h"
#include "host/harness/plugin_harness.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr::host {

// Why this program cannot mount file systems of its own, if it cannot; set once by main().
std::string no_mounts_reason;

namespace {

// Sparse files; the copy is cancelled long before its end.
constexpr int kSourceFiles = 2000;
constexpr int64_t kSourceFileSize = 8LL << 20;

void MustRun(const std::vector<std::string>& argv) {
  testing::ProcessResult r = testing::RunProcess(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
}

class TaskDirFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_mounts_reason.empty()) GTEST_SKIP() << no_mounts_reason;
    hosts_ = &testing::RequireTestHosts();
    task_dir_ = work_.Join("work/data/rsync");
    ASSERT_TRUE(MkdirAll(task_dir_, 0755).ok());
    Mount("tmpfs", task_dir_, "tmpfs", 0, "size=1m,mode=0755");
    for (const char* name : {"tmp", "logs"}) {
      ASSERT_TRUE(MkdirAll(work_.Join(name), 0755).ok());
      ASSERT_TRUE(MkdirAll(task_dir_ + "/" + name, 0755).ok());
      Mount(work_.Join(name), task_dir_ + "/" + name, nullptr, MS_BIND, nullptr);
    }
    HostApiServerOptions options;
    options.hosts[kWorkHostId] = HostEndpoint{};
    auto api = StartHostApi(work_.path(), options);
    ASSERT_TRUE(api.ok()) << api.error().message();
    api_ = std::move(api).value();
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, work_.path());
    ASSERT_TRUE(MkdirAll(src_root_, 0755).ok());
    MakeSparseTree(src_root_ + "/tree", kSourceFiles, kSourceFileSize);
    auto plugin = RunningPlugin::Launch({work_.Join("config"), sockets_.path(), {}});
    ASSERT_TRUE(plugin.ok()) << plugin.error().message();
    plugin_ = std::move(plugin).value();
  }

  void TearDown() override {
    plugin_.reset();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  void Mount(const std::string& source, const std::string& target, const char* type,
             unsigned long flags, const char* data) {  // NOLINT(runtime/int): mount(2)'s type.
    ASSERT_EQ(::mount(source.c_str(), target.c_str(), type, flags, data), 0)
        << "mount " << target << ": " << std::strerror(errno);
    mounts_.push_back(target);
  }

  // Starts a copy of the tree and waits until its files flow and the task file says so.
  std::string StartCopy() {
    Result<RsyncCreateTaskResponse> created = plugin_->rsync().CreateTask(
        {src_root_ + "/tree/", PasswordLogin(kSrcHostId, hosts_->src), dst_root_ + "/out",
         PasswordLogin(kDstHostId, hosts_->dst), "copy"});
    EXPECT_TRUE(created.ok()) << created.error().message();
    if (!created.ok()) return "";
    const std::string id = created->ID;
    EXPECT_TRUE(testing::Eventually([&] {
      Result<TaskInfo> saved = SavedRecord(id);
      return saved.ok() && saved->Status != "pending" &&
             (saved->Status != "running" || saved->Progress > 1);
    })) << "the task file never showed progress";
    EXPECT_EQ(SavedRecord(id).value().Status, "running") << SavedRecord(id).value().Error;
    return id;
  }

  std::string TaskFile(const std::string& id) const { return task_dir_ + "/task-" + id + ".json"; }
  Result<TaskInfo> SavedRecord(const std::string& id) const {
    Result<std::string> text = ReadFile(TaskFile(id));
    if (!text.ok()) return text.error();
    return DecodeTaskFile(*text);
  }

  // Fills the task file system up to its last byte.
  void Fill() {
    const std::string filler = task_dir_ + "/filler";
    UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid()) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
  }
  void Remount(unsigned long flags) {  // NOLINT(runtime/int): mount(2)'s type.
    // A save may hold a file open for writing for a moment, which makes a read-only remount
    // busy.
    ASSERT_TRUE(testing::Eventually([&] {
      return ::mount(nullptr, task_dir_.c_str(), nullptr, MS_REMOUNT | flags, nullptr) == 0;
    })) << std::strerror(errno);
  }

  const testing::TestHosts* hosts_ = nullptr;
  testing::TempDir work_;
  testing::TempDir sockets_;
  std::string task_dir_, src_root_, dst_root_;
  std::vector<std::string> mounts_;
  std::unique_ptr<HostApiServer> api_;
  std::unique_ptr<RunningPlugin> plugin_;
};

TEST_F(TaskDirFaultTest, SaveFailuresAreReportedAndTheFileKeepsItsLastGoodContent) {
  struct Fault {
    const char* name;
    std::function<void(const std::string& id)> inject;
    std::function<void(const std::string& id)> clear;
    // The report line for the task's tmp and final file paths.
    std::function<std::string(const std::string& tmp, const std::string& final)> line;
  } faults[] = {
      {"full", [&](const std::string&) { Fill(); },
       [&](const std::string&) { ::unlink((task_dir_ + "/filler").c_str()); },
       [](const std::string& tmp, const std::string&) {
         return "write tmp file error: write " + tmp + ": No space left on device\n";
       }},
      {"read-only", [&](const std::string&) { Remount(MS_RDONLY); },
       [&](const std::string&) { Remount(0); },
       [](const std::string& tmp, const std::string&) {
         return "write tmp file error: open " + tmp + ": Read-only file system\n";
       }},
      // A task file marked immutable: the temporary file is written, the rename refused.
      {"immutable file",
       [&](const std::string& id) {
         MustRun({"chattr", "+i", TaskFile(id)});
       },
       [&](const std::string& id) {
         MustRun({"chattr", "-i", TaskFile(id)});
       },
       [](const std::string& tmp, const std::string& final) {
         return "rename tmp to final error: rename " + tmp + " " + final +
                ": Operation not permitted\n";
       }},
  };
  Rsync& rsync = plugin_->rsync();
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string id = StartCopy();
    ASSERT_FALSE(id.empty());
    const std::string line = fault.line(TaskFile(id) + ".tmp", TaskFile(id));
    fault.inject(id);
    ASSERT_TRUE(plugin_->WaitForStdout(line)) << "output so far:\n" << plugin_->Stdout();
    const std::string last_good = ReadFile(TaskFile(id)).value();
    // Saves go on failing while the plugin keeps answering; the file stays as it was.
    ASSERT_TRUE(plugin_->WaitForStdout(line, plugin_->StdoutCount(line) + 2));
    Result<RsyncTaskInfo> view = rsync.QueryTask({id});
    ASSERT_TRUE(view.ok()) << view.error().message();
    EXPECT_EQ(view->Status, "running") << view->Error;
    Result<RsyncListTaskResponse> list = rsync.ListTask({1, 100});
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(list->Tasks.back().ID, id);
    EXPECT_EQ(ReadFile(TaskFile(id)).value(), last_good);
    Result<TaskInfo> saved = DecodeTaskFile(last_good);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_EQ(saved->Status, "running");
    EXPECT_LE(saved->Progress, view->Progress);

    fault.clear(id);
    ASSERT_TRUE(rsync.CancelTask({id}).ok());
    RsyncTaskInfo ended = WaitForTask(
        rsync, id, [](const RsyncTaskInfo& t) { return t.Error == "cancelled during step1"; });
    EXPECT_EQ(ended.Status, "cancelled");
    EXPECT_TRUE(testing::Eventually([&] {
      Result<TaskInfo> now = SavedRecord(id);
      return now.ok() && now->Status == "cancelled" && now->Error == ended.Error &&
             now->Progress == ended.Progress;
    })) << "the task file did not catch up";
    ASSERT_TRUE(rsync.DeleteTask({id}).ok());
  }
}

}  // namespace
}  // namespace kyr::host

// The mounts of these tests stay private to this program and vanish with it. The namespace is
// made before any thread starts, so every thread and child shares it.
int main(int argc, char** argv) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    kyr::host::no_mounts_reason =
        std::string("cannot make a private mount namespace (needs root with CAP_SYS_ADMIN): ") +
        std::strerror(errno);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
