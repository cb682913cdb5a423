// The task service with the real engine and a real stand-in host API; transfers go through a
// fake transport here (the transfers themselves are tested against real hosts elsewhere).
#include "server/rsync_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "host/api_server/api_server.h"
#include "testutil/log_capture.h"
#include "testutil/pki.h"
#include "testutil/testutil.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

using ::testing::HasSubstr;
using testing::ReadTextFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteTextFile;

constexpr uint64_t kWorkHost = 1;  // The center machine, in the host API's numbering.
constexpr uint64_t kSrcHost = 2;   // Its commands run on this machine too.
constexpr uint64_t kDstHost = 3;

// Moves nothing: a pull fills the cache directory with one file, a push succeeds. While held,
// pulls wait until released or cancelled.
class FakeTransport : public Transport {
 public:
  struct Control {
    std::mutex mu;
    std::condition_variable_any cv;
    bool hold = false;                  // Guarded by mu.
    int waiting = 0;                    // Guarded by mu.
    std::vector<TaskHost> pulled_from;  // Guarded by mu.

    void Release() {
      {
        std::lock_guard lock(mu);
        hold = false;
      }
      cv.notify_all();
    }
  };

  explicit FakeTransport(std::shared_ptr<Control> control) : control_(std::move(control)) {}

  Status Sync(std::stop_token, const std::string&, const std::string&, const std::string&,
              const std::string&, const ProgressCallback&) override {
    return {};
  }
  Status SyncFromRemote(std::stop_token cancel, const TaskHost& host, const std::string&,
                        const std::string& local_path, const std::string&,
                        const ProgressCallback& progress) override {
    {
      std::unique_lock lock(control_->mu);
      control_->pulled_from.push_back(host);
      ++control_->waiting;
      control_->cv.wait(lock, cancel, [&] { return !control_->hold; });
      --control_->waiting;
    }
    if (cancel.stop_requested()) return Error("signal: killed");
    if (Status s = MkdirAll(local_path, 0755); !s.ok()) return s;
    // A cache removed meanwhile fails the pull as it would fail rsync.
    if (Status s = WriteFileSynced(local_path + "/data", "x", 0644); !s.ok()) return s;
    if (progress) progress(100, "1 100% 1.00kB/s 0:00:00");
    return {};
  }
  Status SyncToRemote(std::stop_token, const std::string&, const TaskHost&, const std::string&,
                      const std::string&, const ProgressCallback&) override {
    return {};
  }

 private:
  std::shared_ptr<Control> control_;
};

class RsyncServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostApiServerOptions options;
    options.hosts[kWorkHost] = HostEndpoint{};
    options.hosts[kSrcHost] = HostEndpoint{};
    auto s = HostApiServer::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    api_ = std::move(s).value();
    work_ = dir_.Join("work");
    src_ = dir_.Join("src");
    ASSERT_TRUE(MkdirAll(src_, 0755).ok());
    WriteTextFile(src_ + "/file", std::string(3000, 'a'));
    key_ = dir_.Join("id_src");
    WriteTextFile(key_, "source key\n");
  }

  void TearDown() override {
    if (transport_) transport_->Release();
    service_.reset();
  }

  PluginInitConfig Config() {
    PluginInitConfig cfg;
    cfg.API = api_->url() + "/";
    cfg.WorkDir = work_;
    cfg.WorkHost = kWorkHost;
    cfg.AppDir = "/opt/app";
    return cfg;
  }

  RsyncServer& Service() {
    if (!service_) {
      transport_ = std::make_shared<FakeTransport::Control>();
      service_ = std::make_unique<RsyncServer>();
      Status s = service_->Initialize(Config(), &log_.logger(),
                                      std::make_unique<FakeTransport>(transport_));
      EXPECT_TRUE(s.ok()) << s.text();
    }
    return *service_;
  }

  RsyncCreateTaskRequest Request() {
    RsyncCreateTaskRequest req;
    req.Src = src_;
    req.SrcHost = RsyncHost{kSrcHost, "10.0.0.2", 22, "alice", "privateKey", key_, ""};
    req.Dst = "/backup/dst";
    req.DstHost = RsyncHost{kDstHost, "10.0.0.3", 22, "bob", "password", "", "secret-pw"};
    req.Mode = "copy";
    return req;
  }

  // The engine's stored record of a task.
  TaskInfo StoredTask(const std::string& id) {
    Result<TaskInfo> t = DecodeTaskFile(ReadTextFile(work_ + "/data/rsync/task-" + id + ".json"));
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : TaskInfo{};
  }

  std::string WaitForStatus(const std::string& id, std::string_view status) {
    std::string last;
    testing::Eventually([&] {
      Result<RsyncTaskInfo> view = Service().QueryTask({id});
      last = view.ok() ? view->Status : view.error().message();
      return last == status;
    });
    return last;
  }

  int Requests(std::string_view path) {
    int n = 0;
    for (const RecordedRequest& r : api_->Requests()) n += r.target == path;
    return n;
  }

  TempDir dir_;
  std::string work_, src_, key_;
  std::unique_ptr<HostApiServer> api_;
  testing::LogCapture log_;
  std::shared_ptr<FakeTransport::Control> transport_;
  std::unique_ptr<RsyncServer> service_;
};

TEST_F(RsyncServerTest, InitializeCreatesTheKeyDirectoryAndLogsTheConfigWithoutTheKey) {
  PluginInitConfig cfg = Config();
  cfg.Key = "-----BEGIN PRIVATE KEY-----secret";
  RsyncServer service;
  ASSERT_TRUE(service.Initialize(cfg, &log_.logger()).ok());
  struct stat st {};
  ASSERT_EQ(::stat((work_ + "/data/rsync/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(service.keyDir(), work_ + "/data/rsync/keys");
  std::vector<std::string> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[INFO]  rsync: initialize: taskDir=" + work_ +
                          "/data/rsync tmpDir=" + work_ + "/data/rsync/tmp\n");
  EXPECT_EQ(lines[1], "[INFO]  rsync: initialize: config=\"{" + api_->url() + "/ false   " + work_ +
                          " 1 /opt/app}\"\n");
}

TEST_F(RsyncServerTest, AKeyDirectoryThatCannotBeMadeFailsOnlyTheKeyCopies) {
  ASSERT_TRUE(MkdirAll(work_ + "/data/rsync", 0755).ok());
  WriteTextFile(work_ + "/data/rsync/keys", "in the way");
  RsyncCreateTaskRequest req = Request();
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to init src key file: failed to init key "
                                              "file: "));
  req.SrcHost.AuthMode = "password";
  EXPECT_TRUE(Service().CreateTask(req).ok());
}

TEST_F(RsyncServerTest, InitializeStopsAtAKeyPairThatDoesNotMatch) {
  testing::TestPki pki = testing::MakeTestPki(dir_.path());
  PluginInitConfig cfg = Config();
  cfg.HTTPS = true;
  cfg.Cert = pki.client_cert_pem;
  cfg.Key = pki.other_key_pem;
  RsyncServer service;
  Status s = service.Initialize(cfg, &log_.logger());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "tls: private key does not match public key");
  EXPECT_FALSE(std::filesystem::exists(work_));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RsyncServerTest, StagesKeysUnlessTheModeIsExactlyPassword) {
  struct Case {
    const char* auth_mode;
    bool with_key;
    bool staged;
  } cases[] = {
      {"password", true, false},  {"privateKey", false, false},
      {"privateKey", true, true}, {"Password", true, true},
      {"", true, true},           {"PRIVATEKEY", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("auth_mode ") + c.auth_mode + (c.with_key ? " with key" : ""));
    RsyncCreateTaskRequest req = Request();
    req.SrcHost.AuthMode = c.auth_mode;
    req.SrcHost.KeyPath = c.with_key ? key_ : "";
    req.SrcHost.Host = std::string("h-") + (*c.auth_mode ? c.auth_mode : "empty");
    const int before = Requests("/actions");
    Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const std::string staged = work_ + "/data/rsync/keys/" + req.SrcHost.Host;
    EXPECT_EQ(Requests("/actions") - before, c.staged ? 1 : 0);
    EXPECT_EQ(StoredTask(r->ID).SrcHost.KeyPath, c.staged ? staged : req.SrcHost.KeyPath);
    if (c.staged) {
      EXPECT_EQ(ReadTextFile(staged), "source key\n");
      struct stat st {};
      ASSERT_EQ(::stat(staged.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(RsyncServerTest, HandsBothHostsToTheEngineWithTheStagedKey) {
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(Request());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(WaitForStatus(r->ID, "success"), "success");
  TaskInfo task = StoredTask(r->ID);
  EXPECT_EQ(task.SrcHost, (TaskHost{kSrcHost, "10.0.0.2", 22, "alice", "privateKey",
                                    work_ + "/data/rsync/keys/10.0.0.2", ""}));
  EXPECT_EQ(task.DstHost, (TaskHost{kDstHost, "10.0.0.3", 22, "bob", "password", "", "secret-pw"}));
  EXPECT_EQ(task.Src, src_);
  EXPECT_EQ(task.Dst, "/backup/dst");
  EXPECT_EQ(task.Mode, "copy");
  // The key was copied on the center machine into the key directory, without overwriting.
  Result<HostAction> action = DecodeJsonText<HostAction>(api_->Requests()[0].body);
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(action->HostID, kWorkHost);
  EXPECT_EQ(*DecodeJsonText<FileMove>(action->Action.Data),
            (FileMove{"copy", {key_}, work_ + "/data/rsync/keys", "10.0.0.2", false}));
  // Nothing secret reached the log.
  for (const std::string& line : log_.Lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret-pw")));
}

TEST_F(RsyncServerTest, HostsWithOneAddressShareOneStagedKey) {
  RsyncCreateTaskRequest req = Request();
  const std::string other_key = dir_.Join("id_dst");
  WriteTextFile(other_key, "destination key\n");
  req.DstHost = req.SrcHost;
  req.DstHost.ID = kDstHost;
  req.DstHost.KeyPath = other_key;
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string staged = work_ + "/data/rsync/keys/10.0.0.2";
  EXPECT_EQ(Requests("/actions"), 2);
  EXPECT_EQ(ReadTextFile(staged), "source key\n");  // The second copy keeps the first.
  EXPECT_EQ(StoredTask(r->ID).SrcHost.KeyPath, staged);
  EXPECT_EQ(StoredTask(r->ID).DstHost.KeyPath, staged);
}

TEST_F(RsyncServerTest, RefusesHostAddressesThatCouldLeaveTheKeyDirectory) {
  struct Case {
    const char* host;
    const char* auth_mode;
    bool refused;
  } cases[] = {
      {"../../etc/cron.d/x", "privateKey", true},
      {"a/b", "privateKey", true},
      {"..", "privateKey", true},
      {".ssh", "privateKey", true},
      {"-oProxyCommand=x", "privateKey", true},
      {"bad\nhost", "privateKey", true},
      {"a b", "privateKey", true},
      {"", "privateKey", true},
      {"x/y", "password", true},
      {"", "password", false},
      {"10.0.0.2", "privateKey", false},
      {"host-1.example_net", "privateKey", false},
      {"fe80::1%eth0", "privateKey", false},
      {"[::1]", "privateKey", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.host) + " " + c.auth_mode);
    RsyncCreateTaskRequest req = Request();
    req.DstHost.Host = c.host;
    req.DstHost.AuthMode = c.auth_mode;
    req.DstHost.KeyPath = key_;
    const size_t requests = api_->Requests().size();
    Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
    EXPECT_EQ(!r.ok(), c.refused);
    if (!c.refused) continue;
    EXPECT_EQ(r.error().message(), "invalid dst host address " + Quote(c.host) +
                                       ": not a plain host name or IP address");
    EXPECT_EQ(api_->Requests().size(), requests);  // Nothing was staged, not even the source key.
  }
  EXPECT_EQ(Service().ListTask({1, 100})->Total, 5);
  EXPECT_TRUE(log_.Has("[ERROR] rsync: invalid host address: hostID=3 host=../../etc/cron.d/x\n"));
}

TEST_F(RsyncServerTest, KeyStagingFailuresStopTheCreation) {
  // Source: the host API cannot be reached at all.
  {
    PluginInitConfig cfg = Config();
    cfg.API = "http://127.0.0.1:1";
    RsyncServer service;
    ASSERT_TRUE(
        service
            .Initialize(cfg, &log_.logger(),
                        std::make_unique<FakeTransport>(std::make_shared<FakeTransport::Control>()))
            .ok());
    Result<RsyncCreateTaskResponse> r = service.CreateTask(Request());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(),
                StartsWith("failed to init src key file: failed to send action: failed to send "
                           "request: Post \"http://127.0.0.1:1/actions\": "));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_THAT(r.error().cause()->message(), StartsWith("failed to send action: "));
    EXPECT_TRUE(log_.Has("[ERROR] rsync: failed to init src key file: hostID=2 err=\"failed to "));
    EXPECT_EQ(service.ListTask({1, 10})->Total, 0);
  }
  // Destination: the host cannot copy the key; the source key stays staged.
  RsyncCreateTaskRequest req = Request();
  req.DstHost.AuthMode = "privateKey";
  req.DstHost.KeyPath = dir_.Join("missing key");
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), StartsWith("failed to init dst key file: failed to init key "
                                              "file: cp: cannot stat '" +
                                              dir_.Join("missing key")));
  EXPECT_TRUE(log_.Has("[ERROR] rsync: failed to init dst key file: hostID=3 err="));
  EXPECT_TRUE(std::filesystem::exists(work_ + "/data/rsync/keys/10.0.0.2"));
  EXPECT_EQ(Service().ListTask({1, 10})->Total, 0);
  EXPECT_EQ(Requests("/commands"), 0);
}

TEST_F(RsyncServerTest, LearnsTheSourceSizeOrLeavesItToTheEstimate) {
  struct Case {
    const char* name;
    std::optional<CannedReply> reply;  // None: du really runs on the source host.
    int64_t known_size;
    std::string log;
  } cases[] = {
      {"du on the host", std::nullopt, 3000,
       "[INFO]  rsync: successfully got file size: size=3000 srcPath=" + src_ + "/file\n"},
      {"du reports 0", CannedReply{200, "application/json", R"({"data":{"result":"0\t/x"}})"}, 0,
       "[INFO]  rsync: successfully got file size: size=0 srcPath="},
      {"host API fails", CannedReply{500, "text/plain", "boom"}, 0,
       "[WARN]  rsync: failed to get remote file size, will use estimation logic: "
       "error=\"failed to get remote file size: received error response: 500 Internal Server "
       "Error\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_->SetReply("/commands", c.reply);
    log_.Clear();
    RsyncCreateTaskRequest req = Request();
    req.Src = src_ + "/file";
    Result<RsyncCreateTaskResponse> r = Service().CreateTask(req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(StoredTask(r->ID).KnownSize, c.known_size);
    EXPECT_TRUE(
        log_.Has("[INFO]  rsync: automatically getting file size from source host: "
                 "hostID=2 srcPath=" +
                 req.Src + "\n"));
    EXPECT_TRUE(log_.Has(c.log)) << ::testing::PrintToString(log_.Lines());
  }
}

TEST_F(RsyncServerTest, ReportsTheEnginesRefusal) {
  api_->SetReply("/commands", CannedReply{200, "application/json",
                                          R"({"data":{"result":"9000000000000000000\t/x"}})"});
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(Request());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(),
              StartsWith("failed to create task: 空间不足: 需要 9000000000000000000 字节"));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_THAT(r.error().cause()->message(), StartsWith("空间不足: "));
  EXPECT_TRUE(log_.Has("[ERROR] rsync: failed to create task: error=\"空间不足: "));
  EXPECT_EQ(Service().ListTask({1, 10})->Total, 0);
}

TEST_F(RsyncServerTest, PagesTheTasksInAStableOrder) {
  api_->SetReply("/commands", CannedReply{200, "application/json", R"({"data":{"result":"1"}})"});
  std::vector<std::string> ids;
  for (int i = 0; i < 25; ++i) {
    Result<RsyncCreateTaskResponse> r = Service().CreateTask(Request());
    ASSERT_TRUE(r.ok()) << r.error().message();
    ids.push_back(r->ID);
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t page;
    int64_t page_size;
    size_t first;  // Index into ids of the first view.
    size_t count;
  } cases[] = {
      {1, 10, 0, 10}, {2, 10, 10, 10}, {3, 10, 20, 5},     {4, 10, 0, 0},   {1, 100, 0, 25},
      {25, 1, 24, 1}, {0, 0, 0, 0},    {1, 0, 0, 0},       {0, 10, 0, 0},   {-1, 10, 0, 0},
      {1, -5, 0, 0},  {2, kMax, 0, 0}, {kMax, kMax, 0, 0}, {kMax, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("page " + std::to_string(c.page) + " size " + std::to_string(c.page_size));
    Result<RsyncListTaskResponse> r = Service().ListTask({c.page, c.page_size});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Total, 25);
    std::vector<std::string> got;
    for (const RsyncTaskInfo& t : r->Tasks) got.push_back(t.ID);
    EXPECT_EQ(got, std::vector<std::string>(ids.begin() + static_cast<long>(c.first),
                                            ids.begin() + static_cast<long>(c.first + c.count)));
  }
}

TEST_F(RsyncServerTest, QueryShowsTheTaskView) {
  Service();
  {
    std::lock_guard lock(transport_->mu);
    transport_->hold = true;
  }
  Result<RsyncCreateTaskResponse> running = Service().CreateTask(Request());
  Result<RsyncCreateTaskResponse> second = Service().CreateTask(Request());
  Result<RsyncCreateTaskResponse> waiting = Service().CreateTask(Request());
  ASSERT_TRUE(running.ok() && second.ok() && waiting.ok());
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(transport_->mu);
    return transport_->waiting == 2;
  }));
  // The third task waits for a slot: not started, no times.
  Result<RsyncTaskInfo> view = Service().QueryTask({waiting->ID});
  ASSERT_TRUE(view.ok()) << view.error().message();
  EXPECT_EQ(view->ID, waiting->ID);
  EXPECT_EQ(view->Src, src_);
  EXPECT_EQ(view->Dst, "/backup/dst");
  EXPECT_EQ(view->CacheDir, work_ + "/data/rsync/tmp/center_" + waiting->ID);
  EXPECT_EQ(view->Mode, "copy");
  EXPECT_EQ(view->Status, "pending");
  EXPECT_EQ(view->Step, "none");
  EXPECT_EQ(view->Progress, 0);
  EXPECT_EQ(view->StartTime, "0001-01-01T00:00:00+08:00");
  EXPECT_EQ(view->EndTime, "0001-01-01T00:00:00+08:00");
  // A running task shows its start time in the zone it was taken in.
  Result<RsyncTaskInfo> started = Service().QueryTask({running->ID});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->Status, "running");
  EXPECT_EQ(started->StartTime, FormatViewTime(StoredTask(running->ID).StartTime));
  EXPECT_NE(started->StartTime, "0001-01-01T00:00:00+08:00");
  transport_->Release();

  Result<RsyncTaskInfo> unknown = Service().QueryTask({"no-such-task"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "task not found");
  EXPECT_TRUE(log_.Has("[ERROR] rsync: task not found: taskID=no-such-task\n"));
}

TEST_F(RsyncServerTest, ControlOperationsPassThroughAndWrapTheEnginesErrors) {
  Service();
  {
    std::lock_guard lock(transport_->mu);
    transport_->hold = true;
  }
  Result<RsyncCreateTaskResponse> r = Service().CreateTask(Request());
  ASSERT_TRUE(r.ok()) << r.error().message();
  const std::string id = r->ID;
  ASSERT_TRUE(testing::Eventually([&] { return Service().QueryTask({id})->Status == "running"; }));

  Status del = Service().DeleteTask({id});
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error().message(),
            "failed to delete task: cannot delete a running or pending task");
  EXPECT_TRUE(log_.Has("[ERROR] rsync: failed to delete task: taskID=" + id +
                       " error=\"cannot delete a running or pending task\"\n"));

  ASSERT_TRUE(Service().CancelTask({id}).ok());
  EXPECT_EQ(WaitForStatus(id, "cancelled"), "cancelled");
  ASSERT_TRUE(testing::Eventually([&] { return Service().RetryTask({id}).ok(); }));
  transport_->Release();
  EXPECT_EQ(WaitForStatus(id, "success"), "success");

  Status retry = Service().RetryTask({id});
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.error().message(),
            "failed to retry task: only failed or cancelled tasks can be "
            "retried (current status: success)");
  ASSERT_NE(retry.error().cause(), nullptr);
  Status cancel = Service().CancelTask({id});
  ASSERT_FALSE(cancel.ok());
  EXPECT_EQ(cancel.error().message(),
            "failed to cancel task: no running cancel function for task " + id);
  EXPECT_TRUE(log_.Has("[ERROR] rsync: failed to cancel task: taskID=" + id + " error="));

  ASSERT_TRUE(Service().DeleteTask({id}).ok());
  EXPECT_EQ(Service().QueryTask({id}).error().message(), "task not found");
  EXPECT_EQ(Service().DeleteTask({id}).error().message(),
            "failed to delete task: task " + id + " not found");
}

// What a control call may answer while other callers change the same tasks: success or one of
// the failures the operations define.
bool IsDefinedControlOutcome(const Status& s, const std::string& id) {
  if (s.ok()) return true;
  const std::string& m = s.error().message();
  const std::vector<std::string> defined = {
      "failed to cancel task: no running cancel function for task " + id,
      "failed to delete task: cannot delete a running or pending task",
      "failed to delete task: task " + id + " not found",
      "failed to retry task: task " + id + " not found",
      "failed to retry task: task " + id + " not found after update",
      "failed to retry task: cannot retry task " + id + ": task is currently running",
      "failed to retry task: only failed or cancelled tasks can be retried (current status: ",
  };
  for (const std::string& text : defined) {
    if (m == text || (text.ends_with(": ") && m.starts_with(text))) return true;
  }
  return false;
}

// The task service as gRPC runs it: every operation on many threads at once, on the same
// tasks. No call fails but in a defined way, and once the runs have ended every record agrees
// with its task file and deleted tasks leave no file behind.
TEST_F(RsyncServerTest, ConcurrentCallersSeeOnlyDefinedOutcomes) {
  Service();
  constexpr int kCallers = 8;
  constexpr int kCallsPerCaller = 60;
  std::mutex mu;
  std::vector<std::string> ids;         // Guarded by mu.
  std::vector<std::string> unexpected;  // Guarded by mu.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    unexpected.push_back(std::move(what));
  };
  auto caller = [&](int seed) {
    std::minstd_rand random(static_cast<unsigned>(seed) + 1);
    for (int i = 0; i < kCallsPerCaller; ++i) {
      std::string id = "no-such-task";
      {
        std::lock_guard lock(mu);
        if (!ids.empty()) id = ids[random() % ids.size()];
      }
      switch (random() % 6) {
        case 0: {
          Result<RsyncCreateTaskResponse> r = Service().CreateTask(Request());
          if (!r.ok()) note("create: " + r.error().message());
          std::lock_guard lock(mu);
          if (r.ok()) ids.push_back(r->ID);
          break;
        }
        case 1: {
          Result<RsyncListTaskResponse> r =
              Service().ListTask({static_cast<int64_t>(1 + random() % 3), 5});
          if (!r.ok() || r->Tasks.size() > 5) note("list");
          break;
        }
        case 2: {
          Result<RsyncTaskInfo> r = Service().QueryTask({id});
          if (!r.ok() && r.error().message() != "task not found")
            note("query: " + r.error().message());
          break;
        }
        case 3:
          if (Status s = Service().CancelTask({id}); !IsDefinedControlOutcome(s, id))
            note(s.text());
          break;
        case 4:
          if (Status s = Service().RetryTask({id}); !IsDefinedControlOutcome(s, id)) note(s.text());
          break;
        case 5:
          if (Status s = Service().DeleteTask({id}); !IsDefinedControlOutcome(s, id))
            note(s.text());
          break;
      }
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back(caller, i);
  for (std::thread& t : callers) t.join();
  EXPECT_THAT(unexpected, ::testing::IsEmpty());

  auto ended = [&] {
    Result<RsyncListTaskResponse> r = Service().ListTask({1, 1000});
    for (const RsyncTaskInfo& t : r->Tasks) {
      if (t.Status == "pending" || t.Status == "running") return false;
    }
    return true;
  };
  ASSERT_TRUE(testing::Eventually(ended));
  Result<RsyncListTaskResponse> all = Service().ListTask({1, 1000});
  ASSERT_TRUE(all.ok());
  for (const RsyncTaskInfo& view : all->Tasks) {
    SCOPED_TRACE(view.ID);
    EXPECT_EQ(TaskView(StoredTask(view.ID)), view);
  }
  Result<std::vector<std::string>> files = ListDir(work_ + "/data/rsync");
  ASSERT_TRUE(files.ok());
  size_t task_files = 0;
  for (const std::string& name : *files) task_files += name.starts_with("task-");
  EXPECT_EQ(task_files, all->Tasks.size());
}

TEST(TaskViewTest, CopiesTheRecordAndWritesTimesInTheirOwnZone) {
  TaskInfo t;
  t.ID = "id";
  t.Src = "/s";
  t.Dst = "/d";
  t.CacheDir = "/tmp/center_id";
  t.Mode = "copy";
  t.Status = "failed";
  t.Progress = 42;
  t.Step = "center_to_dst";
  t.Error = "step2 failed";
  t.LastLog = "日志";
  t.SrcHost.Password = "secret";
  // 2025-03-01 09:30:00.75 UTC.
  t.StartTime = Time(1740821400, 750000000, 0);
  t.EndTime = Time(1740821400 + 3600, 0, 8 * 3600);
  RsyncTaskInfo view = TaskView(t);
  EXPECT_EQ(view, (RsyncTaskInfo{"id", "/s", "/d", "/tmp/center_id", "copy", "failed", 42,
                                 "center_to_dst", "2025-03-01T09:30:00+00:00",
                                 "2025-03-01T18:30:00+08:00", "step2 failed", "日志"}));
  EXPECT_EQ(TaskView(TaskInfo{}).StartTime, "0001-01-01T00:00:00+08:00");
}

}  // namespace
}  // namespace kyr
