/*
 * Tests Splice end to end. A SessionPair supplies client and server sessions; the server accepts a
 * stream and splices it to one end of a Unix socket pair, while the test plays the service on the
 * other end. The cases cover data and half-closes both ways, an abrupt end from the stream side (a
 * stream reset or a closed session), and the service hanging up first. Each case checks Splice's
 * returned status and that the service end reads end of file once Splice is done.
 */
#include "mux/splice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "mux/raw_peer.h"
#include "mux/session_pair.h"

namespace kyr::mux {
namespace {

using testing::Pattern;
using testing::SessionPair;

// A connected socket pair: first goes to Splice, second plays the service behind it.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    first = fds[0];
    second = fds[1];
  }
  // Only second is closed here; first is closed by Splice, or by SpliceNextStream when Accept
  // fails.
  ~SocketPair() { ::close(second); }
  int first;  // Owned by Splice.
  int second;
};

std::string ReadToEof(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Stops at end of file or at an error, returning what was read so far.
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadStreamToEof(Stream& stream) {
  std::string got;
  char buf[8192];
  for (;;) {
    Result<size_t> n = stream.Read(buf);
    if (!n.ok()) return n.error();
    // A zero read is the stream's end of input.
    if (*n == 0) return got;
    got.append(buf, *n);
  }
}

std::future<Status> SpliceNextStream(Session& session, int fd) {
  // Accept blocks until the client opens a stream, so the splice starts when the test calls Open.
  return std::async(std::launch::async, [&session, fd] {
    auto stream = session.Accept();
    if (!stream.ok()) {
      ::close(fd);
      return Status(stream.error());
    }
    return Splice(std::move(stream).value(), fd);
  });
}

TEST(SpliceTest, CarriesBothDirectionsAndHalfCloses) {
  SessionPair pair;
  SocketPair sockets;
  std::future<Status> spliced = SpliceNextStream(*pair.server, sockets.first);
  // A million bytes is many times the 64 KiB chunk and frame size, so the data crosses many frames
  // and flow-control rounds.
  const std::string request = Pattern(1'000'000, 1);
  const std::string reply = Pattern(300'000, 2);

  // The service answers only after the request's end, which reaches it as a half-close.
  auto service = std::async(std::launch::async, [&] {
    std::string got = ReadToEof(sockets.second);
    EXPECT_TRUE(got == request);
    EXPECT_EQ(::send(sockets.second, reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
    ::shutdown(sockets.second, SHUT_WR);
  });

  auto stream = pair.client->Open();
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE((*stream)->Write(request).ok());
  // CloseWrite reaches the socket as a write shutdown, which ends the service's ReadToEof.
  ASSERT_TRUE((*stream)->CloseWrite().ok());
  Result<std::string> answer = ReadStreamToEof(**stream);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(*answer == reply);
  // Waits for the service so its expectations run before the checks below.
  service.get();

  EXPECT_TRUE(spliced.get().ok());
  // Splice closed first, so the service end now reads end of file at once.
  EXPECT_EQ(ReadToEof(sockets.second), "");  // Splice closed its end.
  // Once both directions ended, both sessions are expected to have dropped the stream.
  EXPECT_EQ(pair.client->NumStreams(), 0u);
  EXPECT_EQ(pair.server->NumStreams(), 0u);
}

TEST(SpliceTest, AbruptEndOnTheStreamSideEndsBothDirections) {
  struct Case {
    const char* name;
    bool reset_stream;  // Otherwise the whole session ends.
    std::string_view error;
  };
  // Each case gives the error the status from Splice must contain.
  const Case cases[] = {
      {"stream reset", true, kErrStreamReset},
      {"session closed", false, kErrConnectionClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionPair pair;
    SocketPair sockets;
    std::future<Status> spliced = SpliceNextStream(*pair.server, sockets.first);
    auto stream = pair.client->Open();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->Write("partial").ok());
    char buf[7];
    // Reading all 7 bytes shows the data went through, so the abrupt end hits a running splice.
    ASSERT_EQ(::read(sockets.second, buf, sizeof buf), 7);  // The splice is running.
    if (c.reset_stream) {
      (*stream)->Reset();
    } else {
      pair.client->Close();
    }
    // Blocks until both pumps have returned.
    Status end = spliced.get();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Has(c.error)) << end.error().message();
    // Abort shut the socket down, so the service sees end of file with nothing more.
    EXPECT_EQ(ReadToEof(sockets.second), "");
  }
}

TEST(SpliceTest, ServiceHangupReachesTheStreamAsEof) {
  SessionPair pair;
  SocketPair sockets;
  std::future<Status> spliced = SpliceNextStream(*pair.server, sockets.first);
  auto stream = pair.client->Open();
  ASSERT_TRUE(stream.ok());
  ASSERT_EQ(::send(sockets.second, "bye", 3, MSG_NOSIGNAL), 3);
  ::shutdown(sockets.second, SHUT_WR);
  Result<std::string> got = ReadStreamToEof(**stream);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "bye");
  // The other direction still works until the client ends it.
  ASSERT_TRUE((*stream)->Write("late reply").ok());
  ASSERT_TRUE((*stream)->CloseWrite().ok());
  EXPECT_EQ(ReadToEof(sockets.second), "late reply");
  // Both directions ended cleanly, so Splice returns success.
  EXPECT_TRUE(spliced.get().ok());
}

}  // namespace
}  // namespace kyr::mux
