// Stream operations and the Stream handle.
#include <algorithm>
#include <cstring>

#include "mux/session_core.h"

namespace kyr::mux::internal {
namespace {

// Largest Data payload we send in one frame, so that streams share the socket fairly.
constexpr size_t kMaxFramePayload = 64 * 1024;

// A handle forwarding each call to SessionCore with its StreamState; holding both shared pointers
// keeps them alive as long as the handle.
class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<SessionCore> core, std::shared_ptr<StreamState> state)
      : core_(std::move(core)), st_(std::move(state)) {}
  // CloseStream returns at once when the stream is already closed, so an explicit Close followed
  // by destruction does the work once.
  ~StreamImpl() override { (void)core_->CloseStream(*st_); }

  uint32_t id() const override { return st_->id; }
  Result<size_t> Read(std::span<char> buf) override { return core_->Read(*st_, buf); }
  Status Write(std::string_view data) override { return core_->Write(*st_, data); }
  Status CloseWrite() override { return core_->CloseWrite(*st_); }
  Status Close() override { return core_->CloseStream(*st_); }
  void Reset() override { core_->Reset(*st_); }
  void SetReadDeadline(std::optional<Clock::time_point> deadline) override {
    core_->SetDeadline(*st_, /*for_read=*/true, deadline);
  }
  void SetWriteDeadline(std::optional<Clock::time_point> deadline) override {
    core_->SetDeadline(*st_, /*for_read=*/false, deadline);
  }

 private:
  const std::shared_ptr<SessionCore> core_;
  const std::shared_ptr<StreamState> st_;
};

// Waits for a change on st. Returns false, without waiting, once deadline has passed.
bool WaitOn(std::unique_lock<std::mutex>& lock, StreamState& st,
            std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    // Callers recheck state in a loop, so a spurious wakeup only costs one more pass.
    st.cv.wait(lock);
    return true;
  }
  if (Clock::now() >= *deadline) return false;
  // wait_until also returns true on timeout; the next pass of the caller's loop sees the deadline
  // has passed and fails then.
  st.cv.wait_until(lock, *deadline);
  return true;
}

// chunk_offset is how far the front chunk has been read. Example: chunks "abc" and "de" at offset
// 1 with buf of 3 copy "bc", pop the first, copy "d", and leave offset 1 on "de".
size_t CopyOut(StreamState& st, std::span<char> buf) {
  size_t n = 0;
  while (n < buf.size() && !st.chunks.empty()) {
    const std::string& chunk = st.chunks.front();
    size_t take = std::min(buf.size() - n, chunk.size() - st.chunk_offset);
    std::memcpy(buf.data() + n, chunk.data() + st.chunk_offset, take);
    n += take;
    st.chunk_offset += take;
    if (st.chunk_offset == chunk.size()) {
      st.chunks.pop_front();
      st.chunk_offset = 0;
    }
  }
  st.buffered -= n;
  // Bytes handed to the reader become credit owed to the peer, returned later by
  // ReturnCreditIfDue.
  st.unreturned_credit += static_cast<uint32_t>(n);
  return n;
}

}  // namespace

std::unique_ptr<Stream> MakeStream(std::shared_ptr<SessionCore> core,
                                   std::shared_ptr<StreamState> state) {
  return std::make_unique<StreamImpl>(std::move(core), std::move(state));
}

Result<size_t> SessionCore::Read(StreamState& st, std::span<char> buf) {
  // Returns 0 without locking, the same value as end of input.
  if (buf.empty()) return size_t{0};
  Lock lock(mu_);
  for (;;) {
    // Reset and closed are checked before buffered data, so that data is never returned; buffered
    // data comes before the FIN and session checks, so bytes sent before the end are still
    // delivered.
    if (st.reset) return Error(std::string(kErrStreamReset));
    if (st.closed) return Error(std::string(kErrStreamClosed));
    if (st.buffered > 0) {
      size_t n = CopyOut(st, buf);
      ReturnCreditIfDue(st);
      return n;
    }
    if (st.fin_received) return size_t{0};
    if (closed_) return EndedError();
    // Returns kErrDeadline only once the deadline has passed; otherwise loops to recheck.
    if (!WaitOn(lock, st, st.read_deadline)) return Error(std::string(kErrDeadline));
  }
}

Status SessionCore::Write(StreamState& st, std::string_view data) {
  Lock lock(mu_);
  while (!data.empty()) {
    if (st.reset) return Error(std::string(kErrStreamReset));
    if (st.fin_sent) return Error(std::string(kErrStreamClosed));
    if (closed_) return EndedError();
    // A zero window blocks until st.cv is notified or the write deadline passes.
    if (st.send_window == 0) {
      if (!WaitOn(lock, st, st.write_deadline)) return Error(std::string(kErrDeadline));
      continue;
    }
    // Example: 100 KiB of data with an 80 KiB window sends 64 KiB, then the remaining 16 KiB of
    // window, then waits for more credit.
    size_t n = std::min({data.size(), static_cast<size_t>(st.send_window), kMaxFramePayload});
    st.send_window -= n;
    QueueData(st.id, 0, std::string(data.substr(0, n)));
    data.remove_prefix(n);
  }
  return {};
}

Status SessionCore::CloseWrite(StreamState& st) {
  Lock lock(mu_);
  // A second CloseWrite, or one after reset, does nothing and succeeds.
  if (st.reset || st.fin_sent) return {};
  if (closed_) return EndedError();
  st.fin_sent = true;
  // Through the data queue, so that the FIN follows the data already written.
  QueueStreamFlags(st, kFlagFin);
  st.cv.notify_all();
  RemoveIfFinished(st);
  return {};
}

Status SessionCore::CloseStream(StreamState& st) {
  Lock lock(mu_);
  if (st.closed) return {};
  st.closed = true;
  // Closing implies a FIN unless one was sent, the stream was reset, or the session ended.
  if (!st.reset && !st.fin_sent && !closed_) {
    st.fin_sent = true;
    QueueStreamFlags(st, kFlagFin);
  }
  // Dropping unread data counts it as consumed, so its credit can still go back to the peer.
  DropBuffered(st);
  st.cv.notify_all();
  RemoveIfFinished(st);
  // When a close timeout is configured and the stream is still in the session, registers a
  // deadline of now plus that timeout for it.
  if (st.in_session && config_.stream_close_timeout.count() > 0) {
    AddDeadline(Clock::now() + config_.stream_close_timeout, st.shared_from_this(),
                /*open=*/false);
  }
  return {};
}

void SessionCore::Reset(StreamState& st) {
  Lock lock(mu_);
  if (st.reset) return;
  st.reset = true;
  // The reset goes out as a Window Update frame with the RST flag, and only while the stream is
  // still in the session.
  if (st.in_session) QueueControl(FrameType::kWindowUpdate, kFlagRst, st.id, 0);
  DropBuffered(st);
  RemoveStream(st);
  st.cv.notify_all();
}

void SessionCore::SetDeadline(StreamState& st, bool for_read,
                              std::optional<Clock::time_point> deadline) {
  Lock lock(mu_);
  (for_read ? st.read_deadline : st.write_deadline) = deadline;
  // Wakes waiters so they recheck against the new deadline at once.
  st.cv.notify_all();
}

void SessionCore::QueueStreamFlags(StreamState& st, uint16_t flags) {
  // Once the session is closed no frames are queued.
  if (closed_) return;
  data_queue_.push_back(OutFrame{
      EncodeHeader({.type = FrameType::kWindowUpdate, .flags = flags, .stream_id = st.id}), {}});
  writer_cv_.notify_one();
}

void SessionCore::DropBuffered(StreamState& st) {
  st.unreturned_credit += static_cast<uint32_t>(st.buffered);
  st.chunks.clear();
  st.chunk_offset = 0;
  st.buffered = 0;
  ReturnCreditIfDue(st);
}

// Credit goes back once at least half of the window has been consumed, in one update, so that
// a busy stream costs one Window Update per half window.
void SessionCore::ReturnCreditIfDue(StreamState& st) {
  // Example: with a max_stream_window of 256 KiB, credit goes back only once 128 KiB is
  // unreturned.
  if (st.unreturned_credit < config_.max_stream_window / 2) return;
  // After a reset, a FIN received, removal from the session, or session close, no update is sent
  // and the credit stays unreturned.
  if (st.reset || st.fin_received || !st.in_session || closed_) return;
  st.recv_window += st.unreturned_credit;
  QueueControl(FrameType::kWindowUpdate, 0, st.id, st.unreturned_credit);
  st.unreturned_credit = 0;
}

}  // namespace kyr::mux::internal
