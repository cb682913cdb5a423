// The health, reflection, stdio and controller services on an in-process gRPC server.
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "plugin/controller.h"
#include "plugin/health.h"
#include "plugin/reflection.h"
#include "plugin/stdio.h"
#include "plugin/testing/reflection_client.h"
#include "rsync.grpc.pb.h"

namespace kyr {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

class ServicesTest : public ::testing::Test {
 protected:
  // FillServiceListOption fills services_ during BuildAndStart, so reflection sees all six
  // services registered here, in this order.
  ServicesTest() {
    // Only "plugin" is set; the empty name is SERVING from the HealthService constructor.
    health_.SetServingStatus("plugin", HealthCheckResponse::SERVING);
    reflection_alpha_ = NewReflectionV1Alpha(services_);
    reflection_v1_ = NewReflectionV1(services_);
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    builder.RegisterService(reflection_alpha_.get());
    builder.RegisterService(reflection_v1_.get());
    builder.RegisterService(&stdio_);
    builder.RegisterService(&controller_);
    // The Rsync service is registered only so that its name appears in health and reflection
    // answers.
    builder.RegisterService(&rsync_);
    builder.SetOption(FillServiceListOption(services_));
    server_ = builder.BuildAndStart();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  ~ServicesTest() override {
    // The hub is closed before the server stops, which releases anything waiting on it;
    // StdioHubTest shows that Close releases a blocked Hand.
    hub_.Close();
    server_->Shutdown(std::chrono::system_clock::now());
  }

  HealthService health_;
  std::shared_ptr<ServiceList> services_ = std::make_shared<ServiceList>();
  std::unique_ptr<grpc::Service> reflection_alpha_, reflection_v1_;
  StdioHub hub_;
  StdioService stdio_{hub_};
  std::atomic<int> stops_{0};
  // Counts Shutdown calls instead of stopping anything, so the test can see the callback ran.
  ControllerService controller_{[this] { ++stops_; }};
  proto::Rsync::Service rsync_;  // Registered for its name only.
  // Declared after the services it serves: members are destroyed in reverse order, so channel and
  // server go before those services.
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(ServicesTest, HealthCheckKnowsPluginAndServer) {
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  struct Case {
    const char* name;
    grpc::StatusCode code;
  } cases[] = {{"plugin", grpc::StatusCode::OK},
               {"", grpc::StatusCode::OK},
               {"proto.Rsync", grpc::StatusCode::NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HealthCheckRequest req;
    req.set_service(c.name);
    HealthCheckResponse resp;
    grpc::ClientContext ctx;
    grpc::Status s = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), c.code);
    if (s.ok()) {
      EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
    } else {
      EXPECT_EQ(s.error_message(), "unknown service");
    }
  }
}

TEST_F(ServicesTest, HealthWatchSendsNowAndOnChange) {
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  HealthCheckRequest req;
  // "later" has no status yet, so the first message is SERVICE_UNKNOWN.
  req.set_service("later");
  grpc::ClientContext ctx;
  auto reader = stub->Watch(&ctx, req);
  HealthCheckResponse resp;
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVICE_UNKNOWN);
  health_.SetServingStatus("later", HealthCheckResponse::NOT_SERVING);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::NOT_SERVING);
  // A change to another name sends nothing on this stream, so the next read sees "later" become
  // SERVING.
  health_.SetServingStatus("other", HealthCheckResponse::SERVING);
  health_.SetServingStatus("later", HealthCheckResponse::SERVING);
  ASSERT_TRUE(reader->Read(&resp));
  EXPECT_EQ(resp.status(), HealthCheckResponse::SERVING);
  // Only cancellation ends a Watch, which Read reports by returning false.
  ctx.TryCancel();
  EXPECT_FALSE(reader->Read(&resp));
}

using testing::ListServices;
using testing::Reflect;
using testing::ReflectionV1;
using testing::ReflectionV1Alpha;

template <typename Api>
void CheckReflection(std::shared_ptr<grpc::Channel> channel) {
  // Registration order: health, the two reflection services, stdio, controller, then Rsync.
  EXPECT_EQ(
      ListServices<Api>(channel),
      (std::vector<std::string>{"grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                                "grpc.reflection.v1.ServerReflection", "plugin.GRPCStdio",
                                "plugin.GRPCController", "proto.Rsync"}));

  typename Api::Request req;
  req.set_host("h");
  // The file defining GRPCStdio arrives first, followed by its one dependency, empty.proto.
  req.set_file_containing_symbol("plugin.GRPCStdio.StreamStdio");
  auto resp = Reflect<Api>(channel, req);
  EXPECT_EQ(resp.valid_host(), "h");
  EXPECT_EQ(resp.original_request().file_containing_symbol(), "plugin.GRPCStdio.StreamStdio");
  std::vector<std::string> files;
  for (const auto& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    files.push_back(file.name());
  }
  EXPECT_EQ(files,
            (std::vector<std::string>{"plugin/grpc_stdio.proto", "google/protobuf/empty.proto"}));

  // Setting another member of the request's oneof clears the previous one, so req now asks only by
  // file name.
  req.set_file_by_filename("rsync.proto");
  resp = Reflect<Api>(channel, req);
  ASSERT_EQ(resp.file_descriptor_response().file_descriptor_proto_size(), 1);

  // An unknown symbol comes back as an error_response carrying NOT_FOUND, not as a failed call.
  req.set_file_containing_symbol("proto.NoSuchThing");
  resp = Reflect<Api>(channel, req);
  EXPECT_EQ(resp.error_response().error_code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));

  // proto.RsyncHost exists but has no extensions, so the answer names the type with zero numbers.
  req.set_all_extension_numbers_of_type("proto.RsyncHost");
  resp = Reflect<Api>(channel, req);
  EXPECT_EQ(resp.all_extension_numbers_response().base_type_name(), "proto.RsyncHost");
  EXPECT_EQ(resp.all_extension_numbers_response().extension_number_size(), 0);
}

TEST_F(ServicesTest, ReflectionUnderBothNames) {
  {
    SCOPED_TRACE("v1");
    CheckReflection<ReflectionV1>(channel_);
  }
  {
    SCOPED_TRACE("v1alpha");
    CheckReflection<ReflectionV1Alpha>(channel_);
  }
}

// One stream for both requests: the first sends grpc_stdio.proto and empty.proto, and the second
// only the requested file, since empty.proto has already been sent on this stream.
TEST_F(ServicesTest, ReflectionSendsEachFileOncePerStream) {
  auto stub = ReflectionV1::ServerReflection::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  ReflectionV1::Request req;
  ReflectionV1::Response resp;
  req.set_file_by_filename("plugin/grpc_stdio.proto");
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
  EXPECT_EQ(resp.file_descriptor_response().file_descriptor_proto_size(), 2);
  ASSERT_TRUE(stream->Write(req) && stream->Read(&resp));
  EXPECT_EQ(resp.file_descriptor_response().file_descriptor_proto_size(), 1);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Reads chunks from a StreamStdio call on a thread of its own.
class StdioReader {
 public:
  // The call starts here; stub_ and ctx_ are declared before reader_, so they exist when its
  // initializer uses them.
  explicit StdioReader(std::shared_ptr<grpc::Channel> channel)
      : stub_(plugin::GRPCStdio::NewStub(channel)),
        reader_(stub_->StreamStdio(&ctx_, google::protobuf::Empty())) {}

  bool Read(plugin::StdioData* d) { return reader_->Read(d); }
  void TryCancel() { ctx_.TryCancel(); }
  // Cancels the call and returns its status.
  grpc::Status Cancel() {
    TryCancel();
    plugin::StdioData d;
    // After cancelling, the remaining messages are drained, because Finish is only called once
    // Read returns false.
    while (reader_->Read(&d)) {
    }
    return reader_->Finish();
  }

 private:
  std::unique_ptr<plugin::GRPCStdio::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<plugin::StdioData>> reader_;
};

TEST_F(ServicesTest, StdioChunksReachOneStreamInOrder) {
  // Hand may wait for a taker (see StdioHubTest), so chunks are sent from another thread while
  // this one opens the stream and reads.
  std::thread sender([this] {
    for (int i = 0; i < 50; ++i) {
      // Even chunks go to STDOUT and odd ones to STDERR; the reader checks the same alternation.
      auto channel = i % 2 ? plugin::StdioData::STDERR : plugin::StdioData::STDOUT;
      EXPECT_TRUE(hub_.Hand({channel, "chunk" + std::to_string(i)}));
    }
  });
  StdioReader reader(channel_);
  for (int i = 0; i < 50; ++i) {
    plugin::StdioData d;
    ASSERT_TRUE(reader.Read(&d));
    EXPECT_EQ(d.data(), "chunk" + std::to_string(i));
    EXPECT_EQ(d.channel(), i % 2 ? plugin::StdioData::STDERR : plugin::StdioData::STDOUT);
  }
  sender.join();
  // The stream stays idle after the 50 chunks, so it ends only through cancellation and reports
  // CANCELLED.
  EXPECT_EQ(reader.Cancel().error_code(), grpc::StatusCode::CANCELLED);
}

// Two streams compete for 200 chunks; whichever stream takes a chunk, none may be lost or
// delivered twice.
TEST_F(ServicesTest, StdioChunkGoesToExactlyOneOfTwoStreams) {
  constexpr int kChunks = 200;
  std::atomic<int> received{0};
  std::vector<std::string> seen[2];
  std::unique_ptr<StdioReader> readers[2] = {std::make_unique<StdioReader>(channel_),
                                             std::make_unique<StdioReader>(channel_)};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      plugin::StdioData d;
      while (readers[r]->Read(&d)) {
        seen[r].push_back(d.data());
        ++received;
      }
    });
  }
  for (int i = 0; i < kChunks; ++i) {
    // Hand succeeds while the hub is open; a false here would mean the chunk reached no reader.
    ASSERT_TRUE(hub_.Hand({plugin::StdioData::STDOUT, std::to_string(i)}));
  }
  // Hang guard only: every chunk handed over is on its way to a reader.
  for (int i = 0; i < 10000 && received < kChunks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cancelling makes Read return false in each reader thread, so the threads can be joined.
  for (auto& r : readers) r->TryCancel();
  for (auto& t : threads) t.join();
  std::multiset<std::string> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  // The multiset keeps duplicates, so a size of 200 together with a count of one for each number
  // proves exact delivery.
  ASSERT_EQ(all.size(), size_t{kChunks});
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(all.count(std::to_string(i)), 1u) << i;
}

TEST(StdioHubTest, HandWaitsForATakerAndCloseReleasesIt) {
  struct Collect : StdioHub::Taker {
    void Take(StdioHub::Chunk c) override { got.push_back(c.data); }
    std::vector<std::string> got;
  } taker;
  StdioHub hub;
  // With no chunk waiting, TakeOrWait files the taker and returns neither a chunk nor closed.
  StdioHub::Next next = hub.TakeOrWait(&taker);  // Filed as waiting.
  EXPECT_FALSE(next.chunk.has_value() || next.closed);
  // Hand delivers straight into the filed taker's Take before it returns, so got is already filled
  // on the next line.
  EXPECT_TRUE(hub.Hand({plugin::StdioData::STDOUT, "a"}));
  EXPECT_EQ(taker.got, std::vector<std::string>{"a"});
  // Withdraw fails because the delivery already removed the taker.
  EXPECT_FALSE(hub.Withdraw(&taker));  // No longer waiting.

  // The chunk arrives either waiting in the hub or through Take, never both.
  std::thread sender([&] { EXPECT_TRUE(hub.Hand({plugin::StdioData::STDERR, "b"})); });
  // Each round either takes "b" directly or files the taker. A successful Withdraw means nothing
  // arrived yet, so the loop retries. A failed Withdraw means Take already received "b".
  while (!(next = hub.TakeOrWait(&taker)).chunk && hub.Withdraw(&taker)) {
  }
  sender.join();
  // Only one path holds "b", so got ends as a, b either way.
  if (next.chunk) taker.got.push_back(next.chunk->data);
  EXPECT_EQ(taker.got, (std::vector<std::string>{"a", "b"}));

  // No taker is filed, so this Hand waits until Close and then returns false.
  std::thread blocked([&] { EXPECT_FALSE(hub.Hand({plugin::StdioData::STDOUT, "c"})); });
  hub.Close();
  blocked.join();
  // After Close, Hand fails at once and TakeOrWait reports closed instead of filing the taker.
  EXPECT_FALSE(hub.Hand({plugin::StdioData::STDOUT, "d"}));
  EXPECT_TRUE(hub.TakeOrWait(&taker).closed);
}

// The controller callback runs (stops_ becomes 1), but the call gets no answer until the server
// itself stops, and then it ends with a non-OK status.
TEST_F(ServicesTest, ShutdownIsNotAnsweredUntilTheServerStops) {
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  plugin::Empty req, resp;
  grpc::Status status;
  std::atomic<bool> done{false};
  // Asynchronous, so the test can watch the call stay pending while the callback has already run.
  stub->async()->Shutdown(&ctx, &req, &resp, [&](grpc::Status s) {
    status = s;
    done = true;
  });
  for (int i = 0; i < 10000 && stops_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(done);
  // A deadline of now cancels calls in progress, which ends the pending Shutdown call.
  server_->Shutdown(std::chrono::system_clock::now());
  for (int i = 0; i < 10000 && !done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done);
  EXPECT_FALSE(status.ok());
}

}  // namespace
}  // namespace kyr
