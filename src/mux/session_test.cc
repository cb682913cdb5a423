// A session against hand-built frames: what it answers, when it waits and when it gives up.
#include "mux/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "mux/raw_peer.h"

namespace kyr::mux {
namespace {

using testing::ErrorText;
using testing::FrameBytes;
using testing::Pattern;
using testing::QuietConfig;
using testing::RawFrame;
using testing::RawPeer;

// Reading this much of a window triggers a credit return, as
// ReturnsCreditOnceHalfTheWindowIsConsumed shows.
constexpr uint32_t kHalfWindow = kInitialStreamWindow / 2;

// The length field is checked too. It holds the payload size, window credit, ping value or Go Away
// code, depending on the type.
void ExpectFrame(const RawFrame& f, FrameType type, uint16_t flags, uint32_t stream_id,
                 uint32_t length) {
  EXPECT_EQ(f.header.type, type);
  EXPECT_EQ(f.header.flags, flags);
  EXPECT_EQ(f.header.stream_id, stream_id);
  EXPECT_EQ(f.header.length, length);
}

// Loops because a single Read may return less than asked. It stops on an error or end-of-stream
// and returns what it has, so a short result fails the comparison.
std::string ReadExactly(Stream& stream, size_t n) {
  std::string got(n, '\0');
  size_t done = 0;
  while (done < n) {
    Result<size_t> r = stream.Read(std::span(got).subspan(done));
    if (!r.ok() || *r == 0) break;
    done += *r;
  }
  got.resize(done);
  return got;
}

// Pings the session and expects the answer as the very next frame, which shows that the session
// queued nothing else before it.
void ExpectNextFrameIsPingAnswer(RawPeer& peer, uint32_t value) {
  peer.SendControl(FrameType::kPing, kFlagSyn, 0, value);
  ExpectFrame(peer.Receive(), FrameType::kPing, kFlagAck, 0, value);
}

// The session under test is a server, so the peer opens odd stream ids.
class ServerSessionTest : public ::testing::Test {
 protected:
  // Opens stream id from the peer's side and accepts it in the session.
  std::unique_ptr<Stream> OpenFromPeer(uint32_t id) {
    peer_.SendControl(FrameType::kWindowUpdate, kFlagSyn, id, 0);
    // The ACK length is 0 because the default config grants no window beyond the initial one.
    ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, kFlagAck, id, 0);
    auto stream = peer_.session().Accept();
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) return nullptr;
    EXPECT_EQ((*stream)->id(), id);
    return std::move(stream).value();
  }

  RawPeer peer_{Side::kServer};
};

TEST_F(ServerSessionTest, EchoesPingWithAckAndSameValue) {
  ExpectNextFrameIsPingAnswer(peer_, 0xCAFEBABE);
}

// The value of the ping request f, after checking that it is one.
uint32_t PingRequestValue(const RawFrame& f) {
  EXPECT_EQ(f.header.type, FrameType::kPing);
  EXPECT_EQ(f.header.flags, kFlagSyn);
  return f.header.length;
}

// The stray answer carries another value. A second ping is answered only after the reader has
// passed the stray frame, because frames are handled in order.
TEST_F(ServerSessionTest, PingWaitsForTheMatchingAnswer) {
  auto rtt = std::async(std::launch::async, [&] { return peer_.session().Ping(); });
  uint32_t value = PingRequestValue(peer_.Receive());
  peer_.SendControl(FrameType::kPing, kFlagAck, 0, value + 1000);  // Not ours.
  ExpectNextFrameIsPingAnswer(peer_, 9);  // The stray answer has been read...
  // A zero wait checks that the future is not ready without blocking.
  EXPECT_EQ(rtt.wait_for(std::chrono::seconds(0)), std::future_status::timeout);  // ...and ignored.
  peer_.SendControl(FrameType::kPing, kFlagAck, 0, value);
  EXPECT_TRUE(rtt.get().ok());
}

// With a 20 ms connection write time-out, the call gives up with kErrPingTimeout. A failed Ping()
// leaves the session open.
TEST(SessionPingTest, UnansweredPingTimesOut) {
  Config config = QuietConfig();
  config.connection_write_timeout = std::chrono::milliseconds(20);
  RawPeer peer(Side::kClient, config);
  auto rtt = peer.session().Ping();
  EXPECT_EQ(ErrorText(rtt), kErrPingTimeout);
  EXPECT_FALSE(peer.session().IsClosed());
}

TEST_F(ServerSessionTest, AcceptedStreamCarriesDataBothWays) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  peer_.SendData(1, 0, "hello");
  EXPECT_EQ(ReadExactly(*stream, 5), "hello");
  ASSERT_TRUE(stream->Write("world").ok());
  EXPECT_EQ(peer_.ReceiveData(1, 5), "world");
  // Neither side has sent FIN, so the stream stays in the table.
  EXPECT_EQ(peer_.session().NumStreams(), 1u);
}

TEST_F(ServerSessionTest, StreamOpenedByDataFrameIsAccepted) {
  // The SYN is handled before the payload is buffered, so the first bytes reach the accepted
  // stream.
  peer_.SendData(3, kFlagSyn, "first bytes");
  ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, kFlagAck, 3, 0);
  auto stream = peer_.session().Accept();
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(ReadExactly(**stream, 11), "first bytes");
}

// With a backlog of 2, the third SYN arrives while two streams wait for Accept, so it is answered
// with RST.
TEST(SessionBacklogTest, RefusesStreamsBeyondBacklogAndDropsTheirData) {
  Config config = QuietConfig();
  config.accept_backlog = 2;
  RawPeer peer(Side::kServer, config);
  for (uint32_t id : {1, 3, 5}) peer.SendControl(FrameType::kWindowUpdate, kFlagSyn, id, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagAck, 1, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagAck, 3, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagRst, 5, 0);

  // Data for the refused stream and for one never opened is read and dropped.
  peer.SendData(5, 0, Pattern(1000));
  // Stream 9 was never opened, so its body is skipped before any window check. Its size beyond the
  // window is therefore no violation.
  peer.SendData(9, 0, Pattern(kInitialStreamWindow + 1));
  // The answer arriving proves that both data frames were read and dropped.
  ExpectNextFrameIsPingAnswer(peer, 1);
  EXPECT_EQ(peer.session().NumStreams(), 2u);

  // Accepting one stream makes room for the next.
  auto accepted = peer.session().Accept();
  ASSERT_TRUE(accepted.ok());
  // After one Accept the queue holds 1, below the backlog of 2, so stream 7 is acknowledged.
  peer.SendControl(FrameType::kWindowUpdate, kFlagSyn, 7, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagAck, 7, 0);
}

// The writer sends exactly one window and then blocks until the peer grants 10 more bytes.
TEST_F(ServerSessionTest, WriterWaitsForWindowUpdate) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  std::string data = Pattern(kInitialStreamWindow + 10);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(stream->Write(data).ok());
    written = true;
  });
  std::string got = peer_.ReceiveData(1, kInitialStreamWindow);
  EXPECT_EQ(got.size(), kInitialStreamWindow);
  // The answer coming next proves that no data frame beyond the window was queued.
  ExpectNextFrameIsPingAnswer(peer_, 2);  // Nothing beyond the window was sent.
  EXPECT_FALSE(written);

  peer_.SendControl(FrameType::kWindowUpdate, 0, 1, 10);
  got += peer_.ReceiveData(1, 10);
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(got, data);
}

// No credit is returned while less than half the window has been read. Reading byte kHalfWindow
// returns kHalfWindow at once.
TEST_F(ServerSessionTest, ReturnsCreditOnceHalfTheWindowIsConsumed) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  peer_.SendData(1, 0, Pattern(kHalfWindow - 1));
  EXPECT_EQ(ReadExactly(*stream, kHalfWindow - 1).size(), kHalfWindow - 1);
  ExpectNextFrameIsPingAnswer(peer_, 3);  // No credit yet.

  peer_.SendData(1, 0, "x");
  EXPECT_EQ(ReadExactly(*stream, 1), "x");
  ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, 0, 1, kHalfWindow);

  // With the credit, a full window fits again on top of nothing buffered.
  peer_.SendData(1, 0, Pattern(kInitialStreamWindow));
  ExpectNextFrameIsPingAnswer(peer_, 4);
  EXPECT_FALSE(peer_.session().IsClosed());
}

// After the peer's FIN, Read returns the buffered bytes and then 0, while writing still works. Our
// CloseWrite sends a FIN-only window update. With both directions closed the stream is forgotten,
// and later writes fail.
TEST_F(ServerSessionTest, FinEndsReadingAfterBufferedDataButNotWriting) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  peer_.SendData(1, kFlagFin, "last");
  EXPECT_EQ(ReadExactly(*stream, 4), "last");
  char c;
  auto eof = stream->Read({&c, 1});
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(*eof, 0u);

  ASSERT_TRUE(stream->Write("reply").ok());
  EXPECT_EQ(peer_.ReceiveData(1, 5), "reply");
  ASSERT_TRUE(stream->CloseWrite().ok());
  ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, kFlagFin, 1, 0);
  EXPECT_EQ(peer_.session().NumStreams(), 0u);  // Both directions closed: forgotten.

  auto late = stream->Write("late");
  EXPECT_EQ(ErrorText(late), kErrStreamClosed);
}

// A peer RST wakes a blocked Read with kErrStreamReset and fails later writes too. It also removes
// the stream.
TEST_F(ServerSessionTest, PeerResetFailsBlockedReadAndLaterWrite) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  auto read = std::async(std::launch::async, [&] {
    char c;
    return stream->Read({&c, 1});
  });
  peer_.SendControl(FrameType::kWindowUpdate, kFlagRst, 1, 0);
  Result<size_t> r = read.get();
  EXPECT_EQ(ErrorText(r), kErrStreamReset);
  Status w = stream->Write("x");
  EXPECT_EQ(ErrorText(w), kErrStreamReset);
  EXPECT_EQ(peer_.session().NumStreams(), 0u);
}

// The stream is removed at once, so the peer's late data is skipped as data for an unknown stream.
TEST_F(ServerSessionTest, LocalResetSendsRst) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  stream->Reset();
  ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, kFlagRst, 1, 0);
  EXPECT_EQ(peer_.session().NumStreams(), 0u);
  // Data still in flight for it is dropped without harm.
  peer_.SendData(1, 0, "late");
  ExpectNextFrameIsPingAnswer(peer_, 5);
}

// A read deadline already past fails Read at once. The first write fits the window exactly, so it
// completes before the write deadline is set. The next write would need more window, so it meets
// the deadline.
TEST_F(ServerSessionTest, PastDeadlineFailsReadAndWrite) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  stream->SetReadDeadline(Stream::Clock::now());
  char c;
  auto r = stream->Read({&c, 1});
  EXPECT_EQ(ErrorText(r), kErrDeadline);

  ASSERT_TRUE(stream->Write(Pattern(kInitialStreamWindow)).ok());  // Uses up the window.
  stream->SetWriteDeadline(Stream::Clock::now());
  Status w = stream->Write("more");
  EXPECT_EQ(ErrorText(w), kErrDeadline);
}

TEST_F(ServerSessionTest, GoAwayRefusesLaterStreams) {
  auto stream = OpenFromPeer(1);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(peer_.session().GoAway().ok());
  // A local Go Away sends code 0 (normal). Refusing new SYNs afterwards leaves the open stream
  // working.
  ExpectFrame(peer_.Receive(), FrameType::kGoAway, 0, 0, 0);
  peer_.SendControl(FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  ExpectFrame(peer_.Receive(), FrameType::kWindowUpdate, kFlagRst, 3, 0);
  // The existing stream goes on.
  peer_.SendData(1, 0, "still here");
  EXPECT_EQ(ReadExactly(*stream, 10), "still here");
}

// A local Close fails a blocked Accept with kErrSessionShutdown. Wait() still reports success, and
// the peer sees end-of-file.
TEST_F(ServerSessionTest, CloseUnblocksAcceptAndEndsCleanly) {
  auto accepted = std::async(std::launch::async, [&] { return peer_.session().Accept(); });
  peer_.session().Close();
  auto r = accepted.get();
  EXPECT_EQ(ErrorText(r), kErrSessionShutdown);
  EXPECT_TRUE(peer_.session().Wait().ok());
  EXPECT_TRUE(peer_.ReceiveEof());
}

// Three ways the peer can end the connection. In each, Wait() and a blocked Read get the same
// error, and that error includes kErrConnectionClosed. The third case sends a data header for 9
// bytes and then closes, so the payload read fails.
TEST(SessionHangupTest, PeerHangupEndsSessionAndBlockedCalls) {
  struct Case {
    const char* name;
    std::string last_words;  // Sent before the peer closes its end.
    std::string error;
  };
  const Case cases[] = {
      {"silent", "", std::string(kErrConnectionClosed)},
      {"after go away", FrameBytes({.type = FrameType::kGoAway, .length = 1}),
       "peer sent go away (protocol error): connection closed by peer"},
      {"inside a frame", FrameBytes({.type = FrameType::kData, .stream_id = 1, .length = 9}),
       std::string(kErrConnectionClosed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(Side::kClient);
    auto stream = peer.session().Open();
    ASSERT_TRUE(stream.ok());
    auto read = std::async(std::launch::async, [&] {
      char ch;
      return (*stream)->Read({&ch, 1});
    });
    peer.SendBytes(c.last_words);
    ::shutdown(peer.fd(), SHUT_WR);
    Status end = peer.session().Wait();
    EXPECT_EQ(ErrorText(end), c.error);
    EXPECT_TRUE(!end.ok() && end.error().Has(kErrConnectionClosed));
    Result<size_t> r = read.get();
    EXPECT_EQ(ErrorText(r), c.error);
  }
}

// Every protocol violation ends the whole session with Go Away (protocol error) and the
// socket's end, and Wait() names the fault.
TEST(SessionViolationTest, EndsSessionWithProtocolErrorGoAway) {
  // Builds a SYN-only window update with length 0.
  auto syn = [](uint32_t id) {
    return FrameBytes({.type = FrameType::kWindowUpdate, .flags = kFlagSyn, .stream_id = id});
  };
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    std::string error;
  };
  // The first five cases fail on the header itself. The rest fail in the reader's stream handling.
  // The one-frame overrun sends no body, which shows the window is checked before any payload is
  // read.
  const Case cases[] = {
      {"bad version",
       {FrameBytes({.version = 1, .type = FrameType::kPing, .flags = kFlagSyn})},
       "protocol error: unsupported version 1"},
      {"unknown type",
       {FrameBytes({.type = static_cast<FrameType>(4), .stream_id = 1})},
       "protocol error: unknown frame type 4"},
      {"unknown flag",
       {FrameBytes({.type = FrameType::kPing, .flags = 0x10})},
       "protocol error: unknown flags 0x10"},
      {"ping on a stream",
       {FrameBytes({.type = FrameType::kPing, .flags = kFlagSyn, .stream_id = 1})},
       "protocol error: frame type 2 on stream 1"},
      {"data on stream 0",
       {FrameBytes({.type = FrameType::kData, .length = 1}, "x")},
       "protocol error: frame type 0 on stream 0"},
      {"duplicate syn", {syn(1), syn(1)}, "protocol error: stream 1 opened while in use"},
      {"server-side id",
       {syn(2)},
       "protocol error: stream 2 opened with an id of the wrong parity"},
      {"window overrun",
       {syn(1),
        FrameBytes({.type = FrameType::kData, .stream_id = 1, .length = kInitialStreamWindow},
                   Pattern(kInitialStreamWindow)),
        FrameBytes({.type = FrameType::kData, .stream_id = 1, .length = 1}, "x")},
       "protocol error: window overrun on stream 1"},
      {"overrun in one frame",
       {syn(1),
        FrameBytes({.type = FrameType::kData, .stream_id = 1, .length = kInitialStreamWindow + 1})},
       "protocol error: window overrun on stream 1"},
      {"window overflow",
       {syn(1), FrameBytes({.type = FrameType::kWindowUpdate, .stream_id = 1, .length = ~0u})},
       "protocol error: window overflow on stream 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(Side::kServer);
    for (const std::string& f : c.frames) peer.SendBytes(f);
    // Cases that first open stream 1 also get its ACK before the Go Away.
    RawFrame away = peer.ReceiveType(FrameType::kGoAway);
    EXPECT_EQ(away.header.length, static_cast<uint32_t>(GoAwayCode::kProtocolError));
    EXPECT_TRUE(peer.ReceiveEof());
    Status end = peer.session().Wait();
    EXPECT_EQ(ErrorText(end), c.error);
    // After the session has ended, a later Accept reports the same violation.
    auto accepted = peer.session().Accept();
    EXPECT_EQ(ErrorText(accepted), c.error);
  }
}

// A client opens odd ids in order. Each SYN goes out without waiting for an ACK, and data may
// follow at once. A later RST for stream 3 refuses it.
TEST(ClientSessionTest, OpenSendsSynAndDataWithoutWaitingForAck) {
  RawPeer peer(Side::kClient);
  auto first = peer.session().Open();
  auto second = peer.session().Open();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ((*first)->id(), 1u);
  EXPECT_EQ((*second)->id(), 3u);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagSyn, 3, 0);
  ASSERT_TRUE((*first)->Write("early").ok());
  EXPECT_EQ(peer.ReceiveData(1, 5), "early");

  // A refused stream fails from then on.
  peer.SendControl(FrameType::kWindowUpdate, kFlagRst, 3, 0);
  char c;
  auto r = (*second)->Read({&c, 1});
  EXPECT_EQ(ErrorText(r), kErrStreamReset);
}

// With a maximum window of twice the initial one, the SYN grants the difference,
// kInitialStreamWindow. The peer may then send 2 × kInitialStreamWindow at once without an
// overrun.
TEST(ClientSessionTest, LargerWindowIsGrantedWithSyn) {
  Config config = QuietConfig();
  config.max_stream_window = 2 * kInitialStreamWindow;
  RawPeer peer(Side::kClient, config);
  auto stream = peer.session().Open();
  ASSERT_TRUE(stream.ok());
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagSyn, 1, kInitialStreamWindow);
  // The peer may now send the larger window at once.
  peer.SendData(1, kFlagAck, Pattern(2 * kInitialStreamWindow));
  ExpectNextFrameIsPingAnswer(peer, 6);
  EXPECT_EQ(ReadExactly(**stream, 2 * kInitialStreamWindow).size(), 2 * kInitialStreamWindow);
}

// The peer's Go Away blocks new opens but does not end the session.
TEST(ClientSessionTest, OpenFailsAfterPeerGoAway) {
  RawPeer peer(Side::kClient);
  peer.SendControl(FrameType::kGoAway, 0, 0, 0);
  ExpectNextFrameIsPingAnswer(peer, 7);  // The Go Away has been read.
  auto stream = peer.session().Open();
  EXPECT_EQ(ErrorText(stream), kErrRemoteGoAway);
  EXPECT_FALSE(peer.session().IsClosed());
}

// Each case is refused: a zero backlog, a window below the initial one, a zero write time-out, or
// a datagram socket. In each, Create closes the descriptor, so F_GETFD fails on it.
TEST(SessionCreateTest, RejectsBadConfigAndSocketAndClosesTheDescriptor) {
  struct Case {
    const char* name;
    Config config;
    int socket_type;
  };
  Config no_backlog, small_window, no_timeout;
  no_backlog.accept_backlog = 0;
  small_window.max_stream_window = kInitialStreamWindow - 1;
  no_timeout.connection_write_timeout = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"backlog", no_backlog, SOCK_STREAM},
      {"window", small_window, SOCK_STREAM},
      {"write time-out", no_timeout, SOCK_STREAM},
      {"datagram socket", Config{}, SOCK_DGRAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, c.socket_type, 0, fds), 0);
    auto session = Session::Create(Side::kServer, fds[0], c.config);
    EXPECT_FALSE(session.ok());
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // Closed by Create.
    ::close(fds[1]);
  }
}

// Time-outs, each with a short setting; the test waits for the outcome, not for a time.
class SessionTimeoutTest : public ::testing::Test {
 protected:
  // Short time-outs so that each test reaches its outcome quickly.
  static Config Fast() {
    Config c = QuietConfig();
    c.connection_write_timeout = std::chrono::milliseconds(50);
    c.stream_open_timeout = std::chrono::milliseconds(5);
    c.stream_close_timeout = std::chrono::milliseconds(5);
    return c;
  }
};

TEST_F(SessionTimeoutTest, KeepAlivePingsUntilOneGoesUnanswered) {
  Config config = Fast();
  config.enable_keepalive = true;
  config.keepalive_interval = std::chrono::milliseconds(1);
  RawPeer peer(Side::kServer, config);
  // Three keep-alives are answered. The fourth is left unanswered, which ends the session with
  // kErrKeepAliveTimeout.
  for (int i = 0; i < 3; ++i) {
    peer.SendControl(FrameType::kPing, kFlagAck, 0, PingRequestValue(peer.Receive()));
  }
  Status end = peer.session().Wait();  // The next ping goes unanswered.
  EXPECT_EQ(ErrorText(end), kErrKeepAliveTimeout);
}

// The peer never acknowledges the SYN, so the 5 ms open time-out ends the whole session.
TEST_F(SessionTimeoutTest, UnacceptedOpenEndsSession) {
  RawPeer peer(Side::kClient, Fast());
  auto stream = peer.session().Open();
  ASSERT_TRUE(stream.ok());
  Status end = peer.session().Wait();
  EXPECT_EQ(ErrorText(end), kErrStreamOpenTimeout);
}

TEST_F(SessionTimeoutTest, AcknowledgedOpenKeepsSession) {
  Config config = Fast();
  config.stream_open_timeout = std::chrono::milliseconds(300);
  config.enable_keepalive = true;
  config.keepalive_interval = std::chrono::milliseconds(600);
  RawPeer peer(Side::kClient, config);
  auto stream = peer.session().Open();
  ASSERT_TRUE(stream.ok());
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  // The ACK arrives well within the 300 ms open time-out.
  peer.SendControl(FrameType::kWindowUpdate, kFlagAck, 1, 0);
  // The first keep-alive ping comes after the open time-out has been checked.
  PingRequestValue(peer.Receive());
  EXPECT_FALSE(peer.session().IsClosed());
}

// Closing the stream sends a FIN after the ACK. When the peer never sends its FIN, the 5 ms close
// time-out resets the stream and forgets it, while the session stays open.
TEST_F(SessionTimeoutTest, ClosedStreamIsResetWhenPeerNeverCloses) {
  RawPeer peer(Side::kServer, Fast());
  peer.SendControl(FrameType::kWindowUpdate, kFlagSyn, 1, 0);
  auto stream = peer.session().Accept();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->Close().ok());
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagAck, 1, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagFin, 1, 0);
  ExpectFrame(peer.Receive(), FrameType::kWindowUpdate, kFlagRst, 1, 0);
  EXPECT_EQ(peer.session().NumStreams(), 0u);
  EXPECT_FALSE(peer.session().IsClosed());
}

TEST_F(SessionTimeoutTest, PeerThatStopsReadingEndsSession) {
  Config config = Fast();
  config.stream_open_timeout = std::chrono::milliseconds(0);
  // The session's small send buffer and a peer that never reads leave writes blocked on the
  // socket. The 50 ms connection write time-out then ends the session with kErrWriteTimeout.
  RawPeer peer(Side::kClient, config, /*session_sndbuf=*/4096);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 16; ++i) {
    auto stream = peer.session().Open();
    // The loop stops at the first failure, because the session may end partway through.
    if (!stream.ok()) break;  // The session may already have given up.
    if (!(*stream)->Write(Pattern(kInitialStreamWindow)).ok()) break;
    streams.push_back(std::move(stream).value());
  }
  Status end = peer.session().Wait();
  EXPECT_EQ(ErrorText(end), kErrWriteTimeout);
}

}  // namespace
}  // namespace kyr::mux
