// A client and a server session talking to each other.
#include "mux/session_pair.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "mux/raw_peer.h"

namespace kyr::mux {
namespace {

using testing::ErrorText;
using testing::Pattern;
using testing::SessionPair;

// Reads until the peer's FIN.
Result<std::string> ReadAll(Stream& stream) {
  std::string got;
  std::vector<char> buf(20000);  // Not a divisor of the frame size, to split frames.
  for (;;) {
    Result<size_t> n = stream.Read(buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return got;
    got.append(buf.data(), *n);
  }
}

// Sends everything back as it arrives, then half-closes.
void Echo(Stream& stream) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = stream.Read(buf);
    if (!n.ok() || *n == 0) break;
    if (!stream.Write({buf.data(), *n}).ok()) return;
  }
  EXPECT_TRUE(stream.CloseWrite().ok());
}

// Writes data in uneven pieces, then half-closes.
Status WriteAll(Stream& stream, std::string_view data) {
  for (size_t piece = 1; !data.empty(); piece = piece * 3 + 1) {
    size_t n = std::min(data.size(), piece % 100'000);
    if (Status s = stream.Write(data.substr(0, n)); !s.ok()) return s;
    data.remove_prefix(n);
  }
  return stream.CloseWrite();
}

TEST(SessionPairTest, ConcurrentStreamsEchoMegabytesIntact) {
  SessionPair pair;
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    for (;;) {
      auto stream = pair.server->Accept();
      if (!stream.ok()) break;
      echoes.emplace_back([s = std::move(stream).value()] { Echo(*s); });
    }
    for (std::thread& t : echoes) t.join();
  });

  constexpr int kStreams = 16;
  std::vector<std::future<void>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i] {
      auto stream = pair.client->Open();
      ASSERT_TRUE(stream.ok());
      std::string data = Pattern(200'000 + i * 50'000, i + 1);
      auto writer = std::async(std::launch::async, [&] { return WriteAll(**stream, data); });
      Result<std::string> echoed = ReadAll(**stream);
      EXPECT_TRUE(writer.get().ok());
      ASSERT_TRUE(echoed.ok());
      EXPECT_TRUE(*echoed == data) << "stream " << (*stream)->id() << " corrupted";
    }));
  }
  EXPECT_TRUE(pair.client->Ping().ok());  // Answered while the streams are busy.
  for (auto& c : clients) c.get();

  // Every stream saw both FINs and is forgotten on both sides.
  EXPECT_EQ(pair.client->NumStreams(), 0u);
  EXPECT_EQ(pair.server->NumStreams(), 0u);
  pair.server->Close();
  acceptor.join();
  EXPECT_FALSE(pair.client->Wait().ok());  // The server went away.
}

TEST(SessionPairTest, ServerSideOpensEvenStreams) {
  SessionPair pair;
  auto opened = pair.server->Open();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ((*opened)->id(), 2u);
  auto accepted = pair.client->Accept();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ((*accepted)->id(), 2u);
  ASSERT_TRUE(WriteAll(**opened, "from the server").ok());
  Result<std::string> got = ReadAll(**accepted);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "from the server");
}

TEST(SessionPairTest, GoAwayStopsPeerFromOpening) {
  SessionPair pair;
  ASSERT_TRUE(pair.server->GoAway().ok());
  ASSERT_TRUE(pair.client->Ping().ok());  // The Go Away arrived before the answer.
  auto stream = pair.client->Open();
  EXPECT_EQ(ErrorText(stream), kErrRemoteGoAway);
}

}  // namespace
}  // namespace kyr::mux
