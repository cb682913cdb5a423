// The machinery behind Session and Stream (not part of the public interface).
//
// Threads: one reader demultiplexes the peer's frames, one writer owns every write to the
// socket (so a reader that must answer a ping or return credit never blocks on a full socket),
// and one timer thread sends keep-alive pings and enforces the stream open and close
// time-outs. Application threads call the public methods.
//
// Locking: one mutex, mu_, guards the whole session and stream state, so every state change
// is one short critical section. No socket I/O happens while mu_ is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mux/frame.h"
#include "mux/session.h"
#include "mux/socket_io.h"

namespace kyr::mux::internal {

using Clock = std::chrono::steady_clock;

// A frame waiting for the writer thread.
struct OutFrame {
  HeaderBytes header;
  std::string body;
};

// One stream. All fields but id are guarded by the owning session's mu_.
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(uint32_t stream_id, uint64_t initial_send_window, uint32_t receive_window)
      : id(stream_id), send_window(initial_send_window), recv_window(receive_window) {}

  const uint32_t id;
  bool acked = false;              // The peer accepted our SYN, or we accepted the peer's.
  bool in_session = true;          // Still in the session's stream table.
  bool fin_sent = false;           // Our direction is closed.
  bool fin_received = false;       // The peer's direction is closed.
  bool reset = false;              // RST sent or received.
  bool closed = false;             // Close() was called: received data is dropped.
  uint64_t send_window;            // Payload bytes we may still send.
  uint32_t recv_window;            // Payload bytes the peer may still send.
  uint32_t unreturned_credit = 0;  // Bytes consumed and not yet credited back to the peer.
  std::deque<std::string> chunks;  // Received payloads, the first one read from chunk_offset.
  size_t chunk_offset = 0;
  size_t buffered = 0;  // Unread bytes in chunks.
  std::optional<Clock::time_point> read_deadline;
  std::optional<Clock::time_point> write_deadline;
  std::condition_variable cv;  // Signalled on any change a reader or writer may wait for.
};

class SessionCore {
 public:
  SessionCore(Side side, int fd, const Config& config);
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  void Start();
  // Closes the session, waits for its threads and closes the socket. Called once, by the
  // owning Session.
  void Shutdown();

  Result<std::shared_ptr<StreamState>> Accept();
  Result<std::shared_ptr<StreamState>> Open();
  Result<std::chrono::nanoseconds> Ping();
  Status GoAway();
  void Close();
  bool IsClosed() const;
  Status Wait() const;
  size_t NumStreams() const;

  // Stream operations; see Stream in mux/session.h.
  Result<size_t> Read(StreamState& st, std::span<char> buf);
  Status Write(StreamState& st, std::string_view data);
  Status CloseWrite(StreamState& st);
  Status CloseStream(StreamState& st);
  void Reset(StreamState& st);
  void SetDeadline(StreamState& st, bool for_read, std::optional<Clock::time_point> deadline);

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Reader thread (session_reader.cc).
  void ReadLoop();
  Status ReadFrames(SocketReader& in);
  Status HandleData(const FrameHeader& h, SocketReader& in);
  Status HandleWindowUpdate(const FrameHeader& h);
  void HandlePing(const FrameHeader& h);
  void HandleGoAway(const FrameHeader& h);
  // Handles the SYN, ACK and the window accounting common to stream frames; nullptr when the
  // stream is unknown (or was refused). Requires mu_.
  Result<std::shared_ptr<StreamState>> StreamForFrame(const FrameHeader& h);
  Status AcceptIncoming(uint32_t id);
  void ApplyFinRst(StreamState& st, uint16_t flags);
  Error Violation(std::string detail);
  // Blocks the reader while the writer has a long backlog of control frames. Requires mu_.
  void AwaitControlRoom(Lock& lock);

  // Writer and timer threads (session.cc).
  void WriteLoop();
  std::vector<OutFrame> TakeBatch(Lock& lock);
  void TimerLoop();
  std::optional<Error> RunTimers(Clock::time_point now);
  Clock::time_point NextTimer() const;

  // Helpers; all require mu_.
  void QueueControl(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t value);
  void QueueData(uint32_t stream_id, uint16_t flags, std::string body);
  void QueueStreamFlags(StreamState& st, uint16_t flags);
  void RemoveStream(StreamState& st);
  void RemoveIfFinished(StreamState& st);
  void DropBuffered(StreamState& st);
  void ReturnCreditIfDue(StreamState& st);
  uint32_t ExtraWindow() const;
  Error EndedError() const;
  std::shared_ptr<StreamState> NewStream(uint32_t id);
  void AddDeadline(Clock::time_point when, const std::shared_ptr<StreamState>& st, bool open);

  // Ends the session once: records why (success for a local Close), wakes every waiter and
  // shuts the socket down, after go_away (when given) has been sent.
  void Fail(Status reason, std::optional<GoAwayCode> go_away);

  // Constant after construction.
  const Side side_;
  const Config config_;
  int fd_;  // Closed by Shutdown() once the threads are gone.
  std::thread reader_;
  std::thread writer_;
  std::thread timer_;

  // Reader thread only.
  bool peer_violation_ = false;  // The read loop ended on a protocol error.

  mutable std::mutex mu_;
  // Everything below is guarded by mu_.
  bool closed_ = false;
  Status close_reason_;
  std::optional<OutFrame> final_frame_;  // Sent by the writer before it shuts the socket.
  mutable std::condition_variable closed_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamState>> streams_;
  uint64_t next_stream_id_;
  size_t unacked_opens_ = 0;  // Our streams that wait for the peer's ACK.
  std::condition_variable open_cv_;
  std::deque<std::shared_ptr<StreamState>> accept_queue_;
  std::condition_variable accept_cv_;
  bool local_go_away_ = false;
  std::optional<uint32_t> remote_go_away_;  // The code of the peer's Go Away.
  std::deque<OutFrame> control_queue_;      // Sent before data so credit and answers never wait.
  std::deque<OutFrame> data_queue_;
  std::condition_variable writer_cv_;        // Frames queued, or the session ended.
  std::condition_variable control_room_cv_;  // The control queue shrank.
  uint32_t next_ping_id_ = 1;
  std::map<uint32_t, bool> pings_;  // Outstanding Ping() calls: opaque value -> answered.
  std::condition_variable ping_cv_;
  std::optional<uint32_t> keepalive_ping_;  // The unanswered keep-alive ping.
  Clock::time_point keepalive_deadline_;
  Clock::time_point next_keepalive_;
  // Stream open and close time-outs, earliest first; stale entries are skipped when due.
  struct Deadline {
    std::weak_ptr<StreamState> stream;
    bool open;  // Open time-out, else close time-out.
  };
  std::multimap<Clock::time_point, Deadline> deadlines_;
  std::condition_variable timer_cv_;
};

// Wraps stream state in the public Stream interface (stream.cc).
std::unique_ptr<Stream> MakeStream(std::shared_ptr<SessionCore> core,
                                   std::shared_ptr<StreamState> state);

}  // namespace kyr::mux::internal
