/*
 * Tests the gRPC adapters that RsyncPlugin puts between the Rsync interface and the wire.
 * FakeRsync stands in for the task service: it records each request and returns canned replies,
 * all under one mutex, because the server's threads write those fields while the test thread reads
 * them. The fixture registers the plugin's server on an in-process gRPC server and then opens two
 * callers on the same channel. The client adapter exercises the full round trip. The raw or
 * generic stub sends messages the client adapter would never build. Each test checks what came
 * back and what the fake recorded.
 */
#include "shared/grpc/rsync.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace kyr {
namespace {

// Records what reached the service and answers with canned results.
class FakeRsync final : public Rsync {
 public:
  // Stores the decoded request for the test to inspect and returns whatever list_resp the test
  // last wrote.
  Result<RsyncListTaskResponse> ListTask(const RsyncListTaskRequest& req) override {
    std::lock_guard lock(mu);
    list_req = req;
    return list_resp;
  }
  Result<RsyncCreateTaskResponse> CreateTask(const RsyncCreateTaskRequest& req) override {
    std::lock_guard lock(mu);
    create_req = req;
    return RsyncCreateTaskResponse{"new-id"};
  }
  Result<RsyncTaskInfo> QueryTask(const RsyncQueryTaskRequest& req) override {
    std::lock_guard lock(mu);
    ++calls;
    // Only the ID held in task is known, so any other ID gives the "task not found" error whose
    // text the error tests compare.
    if (req.ID != task.ID) return Error("task not found");
    return task;
  }
  Status CancelTask(const RsyncCancelTaskRequest& req) override { return Control(req.ID); }
  Status DeleteTask(const RsyncDeleteTaskRequest& req) override { return Control(req.ID); }
  Status RetryTask(const RsyncRetryTaskRequest& req) override { return Control(req.ID); }

  // Cancel, delete and retry all share this body, so all three report the same wrapped text
  // "failed to cancel task: task not found" for an unknown ID.
  Status Control(const std::string& id) {
    std::lock_guard lock(mu);
    ++calls;
    if (id != task.ID) return Error::Wrap("failed to cancel task", Error("task not found"));
    return Status();
  }

  // A copy of a field, read under mu: the test thread reads what the server's threads wrote.
  template <typename T>
  T Read(const T& field) {
    std::lock_guard lock(mu);
    return field;
  }
  template <typename T>
  void Write(T& field, T value) {
    std::lock_guard lock(mu);
    field = std::move(value);
  }

  // Taken by every method and by Read and Write, so each access from a server thread and each read
  // from the test thread are serialized.
  std::mutex mu;
  int calls = 0;                                     // Guarded by mu.
  std::optional<RsyncListTaskRequest> list_req;      // Guarded by mu.
  RsyncListTaskResponse list_resp;                   // Guarded by mu.
  std::optional<RsyncCreateTaskRequest> create_req;  // Guarded by mu.
  // Initialized positionally in RsyncTaskInfo's member order; the query and list tests compare
  // against this value as a whole.
  RsyncTaskInfo task{
      // Guarded by mu.
      "t1",      "/src", "/dst",          "/cache/center_t1",          "copy",
      "success", 100,    "center_to_dst", "2025-03-01T14:05:09+08:00", "2025-03-01T14:06:09+08:00",
      "",        "done"};
};

// The server adapter on an in-process gRPC server, with the client adapter and a raw stub.
class RsyncAdapterTest : public ::testing::Test {
 protected:
  // fake_ is declared before plugin_, so it is constructed before the plugin receives its address.
  RsyncAdapterTest() : plugin_(&fake_) {
    grpc::ServerBuilder builder;
    // The service has to be registered on the builder before BuildAndStart; the null first
    // argument is accepted here.
    EXPECT_TRUE(plugin_.GRPCServer(nullptr, builder).ok());
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
    client_ = plugin_.GRPCClient(channel_);
    // A raw stub on the same channel lets tests send hand-built messages that bypass the client
    // adapter.
    stub_ = proto::Rsync::NewStub(channel_);
  }
  // Shutdown runs before any member is destroyed, so no handler can still be using fake_ while it
  // is torn down.
  ~RsyncAdapterTest() override { server_->Shutdown(); }

  FakeRsync fake_;
  RsyncPlugin plugin_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Rsync> client_;
  std::unique_ptr<proto::Rsync::Stub> stub_;
};

TEST_F(RsyncAdapterTest, ListKeepsOrderAndSignAndSendsLowBits) {
  const RsyncTaskInfo first = fake_.Read(fake_.task);
  RsyncTaskInfo second = first;
  second.ID = "t2";
  second.Progress = -1;
  // Written under the mutex because a server thread reads list_resp while it handles the call.
  fake_.Write(fake_.list_resp, RsyncListTaskResponse{7, {first, second}});

  // Page is 4294967297 (2^32 + 1), and the fake sees 1, so only the low 32 bits cross the wire;
  // PageSize -1 keeps its sign.
  Result<RsyncListTaskResponse> r = client_->ListTask({(int64_t{1} << 32) + 1, -1});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Total, 7);
  ASSERT_EQ(r->Tasks.size(), 2u);
  EXPECT_EQ(r->Tasks[0], first);
  // The second task's Progress is -1, so this also checks that negative progress survives the
  // round trip.
  EXPECT_EQ(r->Tasks[1], second);
  EXPECT_EQ(fake_.Read(fake_.list_req)->Page, 1);
  EXPECT_EQ(fake_.Read(fake_.list_req)->PageSize, -1);

  // An empty response must give an empty Tasks list, and a negative page must pass through
  // unchanged.
  fake_.Write(fake_.list_resp, RsyncListTaskResponse{});
  r = client_->ListTask({-1, 10});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(fake_.Read(fake_.list_req)->Page, -1);
  EXPECT_TRUE(r->Tasks.empty());
}

TEST_F(RsyncAdapterTest, CreateConvertsHostsFieldByField) {
  // The source host's first field is the largest uint64 and its port is -5, so extreme values are
  // covered; each auth field is set on one host only.
  RsyncCreateTaskRequest req{
      "/src dir",
      {18446744073709551615u, "10.0.0.1", -5, "root", "password", "", "s3cret"},
      "/dst",
      {2, "10.0.0.2", 2222, "u", "privateKey", "/keys/id", ""},
      "copy"};
  Result<RsyncCreateTaskResponse> r = client_->CreateTask(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ID, "new-id");
  const RsyncCreateTaskRequest got = *fake_.Read(fake_.create_req);
  // Comparing the JSON forms checks every field of both hosts at once instead of one comparison
  // per field.
  EXPECT_EQ(ToJSONString(got).value(), ToJSONString(req).value());
  EXPECT_EQ(got.SrcHost.Password, "s3cret");

  // A request without hosts reaches the service with all-zero hosts.
  proto::RsyncCreateTaskRequest m;
  m.set_src("/a");
  proto::RsyncCreateTaskResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->RsyncCreateTask(&ctx, m, &reply).ok());
  const RsyncCreateTaskRequest bare = *fake_.Read(fake_.create_req);
  // The adapter must fill absent hosts with default-constructed RsyncHost values rather than fail
  // or leave them unset.
  EXPECT_EQ(ToJSONString(bare.DstHost).value(), ToJSONString(RsyncHost{}).value());
  EXPECT_EQ(ToJSONString(bare.SrcHost).value(), ToJSONString(RsyncHost{}).value());
}

TEST_F(RsyncAdapterTest, QueryReturnsEveryField) {
  Result<RsyncTaskInfo> r = client_->QueryTask({"t1"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, fake_.Read(fake_.task));
}

TEST_F(RsyncAdapterTest, ControlSuccessIsTheSingleFieldOne) {
  proto::RsyncCancelTaskRequest m;
  m.set_id("t1");
  proto::RsyncCommonResponse reply;
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub_->RsyncCancelTask(&ctx, m, &reply).ok());
  // Compares the exact serialized reply, so any extra field set on a success reply would fail this
  // check.
  EXPECT_EQ(reply.SerializeAsString(), std::string("\x08\x01"));
  EXPECT_TRUE(client_->CancelTask({"t1"}).ok());
  EXPECT_TRUE(client_->DeleteTask({"t1"}).ok());
  EXPECT_TRUE(client_->RetryTask({"t1"}).ok());
}

// An error returned by the service reaches the wire as UNKNOWN, with the service's message as the
// status text.
TEST_F(RsyncAdapterTest, ServiceErrorsAreUnknownWithTheirText) {
  proto::RsyncQueryTaskRequest m;
  m.set_id("nope");
  proto::RsyncTaskInfo reply;
  grpc::ClientContext ctx;
  grpc::Status s = stub_->RsyncQueryTask(&ctx, m, &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "task not found");

  // The client adapter formats failed statuses in the same "rpc error: code = ... desc = ..."
  // shape that the GRPCErrorText test checks.
  EXPECT_EQ(client_->QueryTask({"nope"}).error().message(),
            "rpc error: code = Unknown desc = task not found");
  // The three calls run in order as the array is built, before the loop checks them, and each uses
  // the unknown ID "x".
  struct Case {
    const char* name;
    Status status;
  } cases[] = {{"cancel", client_->CancelTask({"x"})},
               {"delete", client_->DeleteTask({"x"})},
               {"retry", client_->RetryTask({"x"})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.error().message(),
              "rpc error: code = Unknown desc = failed to cancel task: task not found");
  }
}

// The ID is not valid UTF-8. The failure must carry a code other than Unknown, which shows it came
// from decoding and not from the service.
TEST_F(RsyncAdapterTest, UndecodableRequestsAreRefusedBeforeTheService) {
  Result<RsyncTaskInfo> r = client_->QueryTask({"t\xff"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().find("code = Unknown"), std::string::npos) << r.error().message();

  // Bytes that are no message at all: a field header without its field.
  grpc::GenericStub generic(channel_);
  // Covers both a method that returns a task and one that returns the common reply, since they
  // decode different request types.
  for (const char* method : {"/proto.Rsync/RsyncQueryTask", "/proto.Rsync/RsyncCancelTask"}) {
    SCOPED_TRACE(method);
    grpc::Slice slice(
        std::string("\x0a\x05"
                    "ab"));
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::ClientContext ctx;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<grpc::Status> status;
    // The generic call completes through a callback on another thread, so the status is handed
    // over under mu.
    generic.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &reply, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      status = s;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // The predicate covers a callback that finishes before the wait starts, and spurious wakeups
    // as well.
    cv.wait(lock, [&] { return status.has_value(); });
    EXPECT_FALSE(status->ok());
    // UNKNOWN is the code the service's own errors get, so any other code shows the request was
    // refused earlier.
    EXPECT_NE(status->error_code(), grpc::StatusCode::UNKNOWN);
  }
  // Zero counted calls proves that none of the three undecodable requests reached the fake.
  EXPECT_EQ(fake_.Read(fake_.calls), 0);
}

TEST_F(RsyncAdapterTest, InvalidUtf8InRepliesBecomesReplacementCharacters) {
  {
    // Sets the field directly under the fake's mutex, because Write only replaces a whole field.
    std::lock_guard lock(fake_.mu);
    fake_.task.LastLog = "sent a\xffz";
  }
  Result<RsyncTaskInfo> r = client_->QueryTask({"t1"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The invalid byte 0xff becomes a single replacement character, and the bytes around it are
  // kept.
  EXPECT_EQ(r->LastLog, "sent a\xEF\xBF\xBDz");
}

TEST(HostPluginSetTest, HoldsTheRsyncPluginWithoutService) {
  const PluginSet& set = HostPluginSet();
  ASSERT_EQ(set.size(), 1u);
  // The set has exactly one entry, keyed "kyr-rsync", and its value must really be an RsyncPlugin.
  auto* plugin = dynamic_cast<RsyncPlugin*>(set.at("kyr-rsync").get());
  ASSERT_NE(plugin, nullptr);
  grpc::ServerBuilder builder;
  // This plugin has no service behind it, so registering a server must fail, unlike the fixture's
  // plugin built with &fake_.
  EXPECT_FALSE(plugin->GRPCServer(nullptr, builder).ok());
}

TEST(GRPCErrorTextTest, NamesTheCode) {
  // Codes are spelled in title case, as in "Unavailable" and "Unauthenticated", not as the enum
  // names.
  EXPECT_EQ(GRPCErrorText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone")),
            "rpc error: code = Unavailable desc = gone");
  EXPECT_EQ(GRPCErrorText(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who")),
            "rpc error: code = Unauthenticated desc = who");
}

}  // namespace
}  // namespace kyr
