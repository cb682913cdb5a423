// Stream multiplexing: many bidirectional byte streams over one connected stream socket.
//
// A Session runs the multiplexing session protocol (frames in mux/frame.h) over a socket it
// owns. Either side may open streams: the client side numbers them 1, 3, 5, ..., the server
// side 2, 4, 6, .... Each stream has a flow-control window per direction; a writer waits for
// the peer's credit, and a reader returns credit once at least half of its window has been
// consumed. A peer that breaks the protocol (malformed frame, window overrun, reused stream
// id, ...) gets a Go Away frame with the protocol-error code and the whole session ends; no
// input from the peer can crash the process or make it buffer more than the stream windows.
//
// Thread-safety: every method of Session and Stream may be called from any thread. One Stream
// may have one reader and one writer at a time; other calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "utils/error.h"

namespace kyr::mux {

namespace internal {
class SessionCore;
}

// Messages of the errors that sessions and streams return (test with Error::Has).
inline constexpr std::string_view kErrSessionShutdown = "session shutdown";
inline constexpr std::string_view kErrStreamReset = "stream reset";
inline constexpr std::string_view kErrStreamClosed = "stream closed";
inline constexpr std::string_view kErrDeadline = "i/o deadline reached";
inline constexpr std::string_view kErrRemoteGoAway = "remote end is not accepting streams";
inline constexpr std::string_view kErrStreamIdsExhausted = "stream ids exhausted";
inline constexpr std::string_view kErrPingTimeout = "ping timeout";
inline constexpr std::string_view kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr std::string_view kErrStreamOpenTimeout = "stream open timeout";
inline constexpr std::string_view kErrWriteTimeout = "connection write timeout";
inline constexpr std::string_view kErrConnectionClosed = "connection closed by peer";

// Session settings. The defaults are those of the host's plugin framework.
struct Config {
  // Streams opened by the peer that wait for Accept(); further streams are refused with RST.
  // Open() likewise waits while this many of our own streams wait for the peer's ACK.
  int accept_backlog = 256;
  // Pings sent every keepalive_interval; an answer missing after connection_write_timeout
  // ends the session.
  bool enable_keepalive = true;
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
  // Longest wait for the socket to take one batch of frames, and for a ping's answer.
  std::chrono::milliseconds connection_write_timeout = std::chrono::seconds(10);
  // The receive window of each stream; at least the initial 256 KiB. A larger window is
  // granted to the peer with the frame that opens or accepts the stream.
  uint32_t max_stream_window = 256 * 1024;
  // A stream we opened and the peer has not accepted within this time ends the session.
  // Zero disables the check.
  std::chrono::milliseconds stream_open_timeout = std::chrono::seconds(75);
  // After Stream::Close, the time the peer has to close its direction before the stream is
  // reset. Zero disables the check.
  std::chrono::milliseconds stream_close_timeout = std::chrono::minutes(5);
};

enum class Side { kClient, kServer };

// One multiplexed stream. Destroying a stream closes it like Close().
class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Stream() = default;

  virtual uint32_t id() const = 0;

  // Waits for data and copies up to buf.size() bytes into buf. Returns the count, or 0 once
  // the peer has closed its direction and everything before its FIN has been read (or when
  // buf is empty). Fails with kErrStreamReset, kErrStreamClosed after Close(), kErrDeadline,
  // or the session's error once it has ended.
  virtual Result<size_t> Read(std::span<char> buf) = 0;

  // Queues all of data for sending, waiting for window credit from the peer as needed.
  // Fails with kErrStreamReset, kErrStreamClosed after CloseWrite() or Close(), kErrDeadline
  // (some of data may have been queued), or the session's error.
  virtual Status Write(std::string_view data) = 0;

  // Half-closes: sends FIN after the data already written. Reading goes on. Idempotent.
  virtual Status CloseWrite() = 0;

  // Half-closes like CloseWrite() and stops reading: buffered and later data is dropped. The
  // stream is forgotten once the peer closes its direction too, or reset after the session's
  // stream close time-out.
  virtual Status Close() = 0;

  // Ends the stream at once in both directions and tells the peer with RST.
  virtual void Reset() = 0;

  // Blocking Read or Write calls fail with kErrDeadline once the given time has passed;
  // nullopt waits without limit. Takes effect for calls already waiting.
  virtual void SetReadDeadline(std::optional<Clock::time_point> deadline) = 0;
  virtual void SetWriteDeadline(std::optional<Clock::time_point> deadline) = 0;
};

class Session {
 public:
  // Starts a session on fd, a connected stream socket whose ownership passes to the session
  // (also on failure). Fails only on an invalid config or when fd cannot be set up.
  static Result<std::unique_ptr<Session>> Create(Side side, int fd, const Config& config = {});

  // Closes the session and waits for its threads. Streams still held only fail from then on.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Waits for the next stream the peer opened (already acknowledged). Fails with the
  // session's error or kErrSessionShutdown once the session has ended.
  Result<std::unique_ptr<Stream>> Accept();

  // Opens a stream. Data may be written at once, before the peer accepts it. Fails with
  // kErrRemoteGoAway after the peer sent Go Away, kErrStreamIdsExhausted, or the session's
  // error.
  Result<std::unique_ptr<Stream>> Open();

  // Sends a ping and returns the round-trip time. Fails with kErrPingTimeout when no answer
  // arrives within the connection write time-out, or with the session's error.
  Result<std::chrono::nanoseconds> Ping();

  // Tells the peer that no further streams will be accepted (Go Away, normal code); streams
  // it opens from then on are refused with RST. Existing streams go on.
  Status GoAway();

  // Ends the session at once: every blocked call returns, the socket is shut down.
  void Close();

  bool IsClosed() const;

  // Waits until the session has ended. Returns success when it ended through Close(), and
  // otherwise the reason (the peer's protocol error, a time-out, the connection's end, ...).
  Status Wait() const;

  // Streams currently known to the session (open, or awaiting Accept or a close).
  size_t NumStreams() const;

 private:
  explicit Session(std::shared_ptr<internal::SessionCore> core);

  const std::shared_ptr<internal::SessionCore> core_;
};

}  // namespace kyr::mux
