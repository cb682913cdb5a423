// The reader thread: decodes the peer's frames and applies them to the session.
#include <fmt/format.h>

#include "mux/session_core.h"

namespace kyr::mux::internal {
namespace {

// Control frames the writer may have pending before the reader stops taking input; reached
// only when the peer sends pings or opens streams faster than it reads the answers.
constexpr size_t kMaxQueuedControl = 4096;

// Turns the code carried by the peer's Go Away into the words used in the hang-up error. A value
// outside the enum falls past the switch to "unknown code". For example, code 1 gives "protocol
// error", as the hang-up test expects.
std::string_view GoAwayName(uint32_t code) {
  switch (static_cast<GoAwayCode>(code)) {
    case GoAwayCode::kNormal:
      return "normal";
    case GoAwayCode::kProtocolError:
      return "protocol error";
    case GoAwayCode::kInternalError:
      return "internal error";
  }
  return "unknown code";
}

}  // namespace

// Runs ReadFrames until it returns, then ends the session with its status. A protocol violation
// ends it with a Go Away (protocol error). Any other end sends no Go Away.
void SessionCore::ReadLoop() {
  SocketReader in(fd_);
  Status end = ReadFrames(in);
  // Only this thread touches peer_violation_, so it is read without mu_.
  if (peer_violation_) {
    Fail(end, GoAwayCode::kProtocolError);
    return;
  }
  // Only a clean hang-up is wrapped, and only after a Go Away whose code was not normal. A peer
  // that sent code 1 and then closed gives "peer sent go away (protocol error): connection closed
  // by peer".
  if (!end.ok() && end.error().message() == kErrConnectionClosed) {
    Lock lock(mu_);
    if (remote_go_away_ && *remote_go_away_ != static_cast<uint32_t>(GoAwayCode::kNormal)) {
      std::string why = fmt::format("peer sent go away ({})", GoAwayName(*remote_go_away_));
      end = Error::Wrap(why, end.error());
    }
  }
  Fail(end, std::nullopt);
}

Status SessionCore::ReadFrames(SocketReader& in) {
  for (;;) {
    HeaderBytes raw;
    Status s = in.ReadFull({reinterpret_cast<char*>(raw.data()), raw.size()});
    if (!s.ok()) return s;
    {
      Lock lock(mu_);
      // Waiting here, before the frame is handled, stops reading from a peer that floods pings or
      // SYNs without reading the answers. The wait ends once the writer has drained below
      // kMaxQueuedControl, or once the session is closed.
      AwaitControlRoom(lock);
      // Checked after the wait, because Fail wakes it by setting closed_.
      if (closed_) return EndedError();
    }
    // Decoded outside mu_. A bad header counts as a violation, so the session ends with Go Away
    // (protocol error).
    Result<FrameHeader> h = DecodeHeader(raw);
    if (!h.ok()) {
      peer_violation_ = true;
      return h.error();
    }
    switch (h->type) {
      case FrameType::kData:
        s = HandleData(*h, in);
        break;
      case FrameType::kWindowUpdate:
        s = HandleWindowUpdate(*h);
        break;
      // The ping and Go Away handlers cannot fail, so s keeps the OK status of the header read.
      case FrameType::kPing:
        HandlePing(*h);
        break;
      case FrameType::kGoAway:
        HandleGoAway(*h);
        break;
    }
    if (!s.ok()) return s;
  }
}

void SessionCore::AwaitControlRoom(Lock& lock) {
  control_room_cv_.wait(lock, [&] { return closed_ || control_queue_.size() < kMaxQueuedControl; });
}

// Debits the receive window under mu_ before any payload byte is read, so an oversized header
// fails before its body arrives. Example: after a full window, a 1-byte frame finds recv_window 0
// and is a window overrun.
Status SessionCore::HandleData(const FrameHeader& h, SocketReader& in) {
  std::shared_ptr<StreamState> st;
  {
    Lock lock(mu_);
    Result<std::shared_ptr<StreamState>> found = StreamForFrame(h);
    if (!found.ok()) return found.error();
    st = *found;
    if (st != nullptr) {
      if (h.length > st->recv_window) {
        return Violation(fmt::format("window overrun on stream {}", h.stream_id));
      }
      st->recv_window -= h.length;
    }
  }
  // Skipping the body keeps the reader aligned on the next header.
  if (st == nullptr) return in.Skip(h.length);  // Unknown or refused stream: discarded.
  std::string payload(h.length, '\0');
  // Read without mu_, so a slow socket does not hold up the other threads.
  if (Status s = in.ReadFull(payload); !s.ok()) return s;

  Lock lock(mu_);
  if (!payload.empty()) {
    if (st->reset || st->closed || st->fin_received) {
      // Nobody will read it. A closed stream still returns the credit so that the peer can
      // finish writing and send its FIN.
      if (st->closed && !st->reset) {
        st->unreturned_credit += h.length;
        ReturnCreditIfDue(*st);
      }
    } else {
      st->chunks.push_back(std::move(payload));
      st->buffered += h.length;
      st->cv.notify_all();
    }
  }
  // Applied after the payload is buffered, so data sent with FIN is readable before end-of-stream.
  ApplyFinRst(*st, h.flags);
  return {};
}

// Credits the send window and wakes writers blocked on it. A zero length, such as a plain FIN, RST
// or ACK, leaves the window alone. The 64-bit send_window cannot wrap when the sum is checked
// against UINT32_MAX. Example: the initial window plus ~0u is a window overflow.
Status SessionCore::HandleWindowUpdate(const FrameHeader& h) {
  Lock lock(mu_);
  Result<std::shared_ptr<StreamState>> found = StreamForFrame(h);
  if (!found.ok()) return found.error();
  const std::shared_ptr<StreamState>& st = *found;
  if (st == nullptr) return {};
  if (h.length > 0) {
    st->send_window += h.length;
    if (st->send_window > UINT32_MAX) {
      return Violation(fmt::format("window overflow on stream {}", h.stream_id));
    }
    st->cv.notify_all();
  }
  ApplyFinRst(*st, h.flags);
  return {};
}

Result<std::shared_ptr<StreamState>> SessionCore::StreamForFrame(const FrameHeader& h) {
  // The SYN is handled first, so the stream it creates is found by the lookup just below. A
  // refused stream is never added, so the lookup yields nullptr.
  if (h.Has(kFlagSyn)) {
    if (Status s = AcceptIncoming(h.stream_id); !s.ok()) return s.error();
  }
  auto it = streams_.find(h.stream_id);
  if (it == streams_.end()) return std::shared_ptr<StreamState>();
  StreamState& st = *it->second;
  // The acked flag makes a repeated ACK harmless, so unacked_opens_ is lowered only once per
  // stream.
  if (h.Has(kFlagAck) && !st.acked) {
    st.acked = true;
    --unacked_opens_;
    open_cv_.notify_one();
  }
  return it->second;
}

Status SessionCore::AcceptIncoming(uint32_t id) {
  bool odd = id % 2 == 1;
  // A client session accepts only even ids and a server session only odd ones. Example: a server
  // session given SYN 2 has odd false and side_ not client, so the two sides match and it is a
  // violation.
  if (odd == (side_ == Side::kClient)) {
    return Violation(fmt::format("stream {} opened with an id of the wrong parity", id));
  }
  if (streams_.contains(id)) {
    return Violation(fmt::format("stream {} opened while in use", id));
  }
  // The refusal creates no stream state. Later frames for that id find no stream, and their data
  // is skipped.
  if (local_go_away_ || accept_queue_.size() >= static_cast<size_t>(config_.accept_backlog)) {
    QueueControl(FrameType::kWindowUpdate, kFlagRst, id, 0);
    return {};
  }
  std::shared_ptr<StreamState> st = NewStream(id);
  st->acked = true;
  accept_queue_.push_back(st);
  accept_cv_.notify_one();
  // The ACK's length field carries ExtraWindow(). With the default config the tests see 0.
  QueueControl(FrameType::kWindowUpdate, kFlagAck, id, ExtraWindow());
  return {};
}

void SessionCore::ApplyFinRst(StreamState& st, uint16_t flags) {
  // RST takes precedence over FIN in the same frame. A second RST is ignored.
  if ((flags & kFlagRst) != 0) {
    if (!st.reset) {
      st.reset = true;
      DropBuffered(st);
      RemoveStream(st);
      st.cv.notify_all();
    }
    return;
  }
  if ((flags & kFlagFin) != 0 && !st.fin_received) {
    st.fin_received = true;
    st.cv.notify_all();
    // Forgets the stream once both directions are closed, as the FIN test's NumStreams() check
    // shows.
    RemoveIfFinished(st);
  }
}

void SessionCore::HandlePing(const FrameHeader& h) {
  Lock lock(mu_);
  // A request is answered with ACK and the same value, which travels in the length field.
  if (h.Has(kFlagSyn)) {
    QueueControl(FrameType::kPing, kFlagAck, 0, h.length);
    return;
  }
  if (!h.Has(kFlagAck)) return;
  // An answer counts only if its value matches the keep-alive or an outstanding Ping() call. Any
  // other value is dropped.
  if (keepalive_ping_ == h.length) {
    keepalive_ping_.reset();
    timer_cv_.notify_one();  // The next keep-alive is due at its interval, not at the deadline.
  }
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second = true;
    ping_cv_.notify_all();
  }
}

void SessionCore::HandleGoAway(const FrameHeader& h) {
  Lock lock(mu_);
  // Any later Go Away overwrites the stored code. Waiters in Open are woken so that they fail.
  remote_go_away_ = h.length;
  open_cv_.notify_all();
}

Error SessionCore::Violation(std::string detail) {
  // Makes ReadLoop end the session with Go Away (protocol error).
  peer_violation_ = true;
  return Error("protocol error: " + detail);
}

}  // namespace kyr::mux::internal
