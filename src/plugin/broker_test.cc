/*
 * Tests GRPCBroker's filing rules, the expiry of pending entries both through direct ExpirePending
 * calls and through the broker's own thread, and GRPCBrokerService over an in-process gRPC
 * channel. Info builds a ConnInfo whose knock field is set only when a (knock, ack) pair is given.
 */
#include "plugin/broker.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <thread>

namespace kyr {
namespace {

using Clock = GRPCBroker::Clock;
using std::chrono::seconds;

// The pair is (knock, ack); nullopt leaves the knock field unset.
plugin::ConnInfo Info(uint32_t id, std::optional<std::pair<bool, bool>> knock, std::string addr) {
  plugin::ConnInfo info;
  info.set_service_id(id);
  info.set_address(std::move(addr));
  if (knock) {
    info.mutable_knock()->set_knock(knock->first);
    info.mutable_knock()->set_ack(knock->second);
  }
  return info;
}

TEST(GRPCBrokerTest, FilesKnocksAndPendingMessages) {
  GRPCBroker broker;
  broker.Receive(Info(1, std::pair(true, false), "knock"));
  // Ack true means not a knock, so this message lands in the pending table.
  broker.Receive(Info(2, std::pair(true, true), "ack"));
  broker.Receive(Info(3, std::pair(false, false), "no knock"));
  broker.Receive(Info(7, std::nullopt, "first"));
  broker.Receive(Info(7, std::nullopt, "second"));  // The one slot is full: dropped.

  EXPECT_TRUE(broker.HasKnock(1));
  EXPECT_FALSE(broker.Pending(1).has_value());
  for (uint32_t id : {2u, 3u}) {
    EXPECT_FALSE(broker.HasKnock(id));
    EXPECT_TRUE(broker.Pending(id).has_value()) << id;
  }
  ASSERT_TRUE(broker.Pending(7).has_value());
  EXPECT_EQ(broker.Pending(7)->address(), "first");
}

TEST(GRPCBrokerTest, PendingEntriesExpireAfterFiveSeconds) {
  GRPCBroker broker;
  Clock::time_point before = Clock::now();
  broker.Receive(Info(7, std::nullopt, "a"));
  broker.Receive(Info(1, std::pair(true, false), "knock"));
  Clock::time_point after = Clock::now();

  // The entry expires no earlier than before plus 5 s, so 4 s after before it must remain.
  broker.ExpirePending(before + seconds(4));
  EXPECT_TRUE(broker.Pending(7).has_value());
  // The entry expires no later than after plus 5 s, so it is gone here.
  broker.ExpirePending(after + seconds(5));
  EXPECT_FALSE(broker.Pending(7).has_value());
  EXPECT_TRUE(broker.HasKnock(1));  // Brokered streams stay.
}

TEST(GRPCBrokerTest, ExpiryThreadRemovesEntries) {
  GRPCBroker broker(std::chrono::milliseconds(1));
  broker.Receive(Info(7, std::nullopt, "a"));
  // Hang guard only: the entry goes once its short expiry has passed.
  for (int i = 0; i < 10000 && broker.Pending(7).has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(broker.Pending(7).has_value());
}

TEST(GRPCBrokerServiceTest, StreamFeedsTheBrokerUntilItEnds) {
  GRPCBroker broker;
  GRPCBrokerService service(broker);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto stub = plugin::GRPCBroker::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  grpc::ClientContext ctx;
  auto stream = stub->StartStream(&ctx);
  ASSERT_TRUE(stream->Write(Info(7, std::nullopt, "x")));
  // Receive runs on a server thread, so the test polls until the message is filed.
  for (int i = 0; i < 10000 && !broker.Pending(7); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(broker.Pending(7).has_value());
  // The stream is still open after the first message, so later messages are filed too.
  EXPECT_TRUE(stream->Write(Info(1, std::pair(true, false), "k")));  // Still open.
  stream->WritesDone();
  // Ending the writes ends StartStream's read loop, which then closes the broker.
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(broker.closed());
  EXPECT_TRUE(broker.HasKnock(1));

  // A later stream ends after its first message.
  grpc::ClientContext ctx2;
  auto late = stub->StartStream(&ctx2);
  ASSERT_TRUE(late->Write(Info(9, std::nullopt, "late")));
  plugin::ConnInfo ignored;
  // The server ends the late stream after one message, so Read fails.
  EXPECT_FALSE(late->Read(&ignored));
  EXPECT_TRUE(late->Finish().ok());
  // The late message was dropped, not filed.
  EXPECT_FALSE(broker.Pending(9).has_value());
  server->Shutdown();
}

}  // namespace
}  // namespace kyr
