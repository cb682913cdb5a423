// Session lifecycle, the writer and timer threads, and the session-wide operations.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "mux/session_core.h"

namespace kyr::mux {
namespace internal {
namespace {

// Limits on one batch, so the writer returns to the lock and re-checks the control queue between
// socket writes.
constexpr size_t kMaxBatchFrames = 64;
constexpr size_t kMaxBatchBytes = 256 * 1024;

OutFrame MakeFrame(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length,
                   std::string body = {}) {
  FrameHeader h{.type = type, .flags = flags, .stream_id = stream_id, .length = length};
  return OutFrame{EncodeHeader(h), std::move(body)};
}

// The iovec entries point into frames, so frames must stay alive and unchanged until SendAll
// returns. An empty body adds no entry.
Status SendFrames(int fd, std::vector<OutFrame>& frames, Clock::time_point deadline) {
  std::vector<iovec> iov;
  iov.reserve(frames.size() * 2);
  for (OutFrame& f : frames) {
    iov.push_back({f.header.data(), f.header.size()});
    if (!f.body.empty()) iov.push_back({f.body.data(), f.body.size()});
  }
  return SendAll(fd, iov, deadline);
}

}  // namespace

// Client streams are numbered 1, 3, 5 and so on, and server streams 2, 4, 6. The first keep-alive
// ping falls one interval after construction.
SessionCore::SessionCore(Side side, int fd, const Config& config)
    : side_(side), config_(config), fd_(fd), next_stream_id_(side == Side::kClient ? 1 : 2) {
  next_keepalive_ = Clock::now() + config_.keepalive_interval;
}

// Only closes the socket when Shutdown has not already closed it and set fd_ to -1.
SessionCore::~SessionCore() {
  if (fd_ >= 0) ::close(fd_);
}

void SessionCore::Start() {
  reader_ = std::thread([this] { ReadLoop(); });
  writer_ = std::thread([this] { WriteLoop(); });
  timer_ = std::thread([this] { TimerLoop(); });
}

// Close() first, so every loop sees closed_ and leaves before the joins. The socket is closed only
// after all three threads have exited.
void SessionCore::Shutdown() {
  Close();
  for (std::thread* t : {&reader_, &writer_, &timer_}) {
    if (t->joinable()) t->join();
  }
  ::close(fd_);
  fd_ = -1;
}

// Only the first call takes effect. Later calls return without changing close_reason_. Queued
// frames are dropped, so at most the Go Away frame goes out, and every waiter on mu_ is woken to
// see closed_.
void SessionCore::Fail(Status reason, std::optional<GoAwayCode> go_away) {
  {
    Lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = std::move(reason);
    control_queue_.clear();
    data_queue_.clear();
    accept_queue_.clear();
    if (go_away) {
      final_frame_ = MakeFrame(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(*go_away));
    }
    for (auto& [id, st] : streams_) st->cv.notify_all();
    for (std::condition_variable* cv : {&closed_cv_, &open_cv_, &accept_cv_, &writer_cv_,
                                        &control_room_cv_, &ping_cv_, &timer_cv_}) {
      cv->notify_all();
    }
  }
  // With a Go Away to deliver, the writer shuts the socket down after sending it.
  if (!go_away) ::shutdown(fd_, SHUT_RDWR);
}

// The writer sends each batch outside the lock. A send failure calls Fail, which takes the lock
// itself, and the next wait then sees closed_ and leaves the loop.
void SessionCore::WriteLoop() {
  Lock lock(mu_);
  for (;;) {
    writer_cv_.wait(lock,
                    [&] { return closed_ || !control_queue_.empty() || !data_queue_.empty(); });
    if (closed_) break;
    std::vector<OutFrame> batch = TakeBatch(lock);
    lock.unlock();
    Status sent = SendFrames(fd_, batch, Clock::now() + config_.connection_write_timeout);
    if (!sent.ok()) Fail(sent, std::nullopt);
    lock.lock();
  }
  // The Go Away frame from Fail is sent once, after the loop, under the same write time-out, and
  // the socket is then shut down here instead of in Fail.
  std::optional<OutFrame> last = std::move(final_frame_);
  final_frame_.reset();
  lock.unlock();
  if (last) {
    std::vector<OutFrame> frames{std::move(*last)};
    (void)SendFrames(fd_, frames, Clock::now() + config_.connection_write_timeout);
    ::shutdown(fd_, SHUT_RDWR);
  }
}

// Control frames go first. Data is taken only once no control frame is left behind, so a
// stream's SYN or ACK always precedes its data.
std::vector<OutFrame> SessionCore::TakeBatch(Lock&) {
  // The caller holds mu_, which the unnamed Lock parameter shows.
  std::vector<OutFrame> batch;
  while (!control_queue_.empty() && batch.size() < kMaxBatchFrames) {
    batch.push_back(std::move(control_queue_.front()));
    control_queue_.pop_front();
  }
  // Wakes any thread waiting on control_room_cv_ for the control queue to shrink.
  control_room_cv_.notify_all();
  size_t bytes = 0;
  // The byte limit is checked before each frame is added, so the last frame can push a batch past
  // 256 KiB. For example, 250 KiB already taken plus a 64 KiB frame gives 314 KiB.
  while (control_queue_.empty() && !data_queue_.empty() && batch.size() < kMaxBatchFrames &&
         bytes < kMaxBatchBytes) {
    bytes += data_queue_.front().body.size();
    batch.push_back(std::move(data_queue_.front()));
    data_queue_.pop_front();
  }
  return batch;
}

// Sleeps until the earliest timer, or until a notify from AddDeadline or Fail. It then runs
// everything due and computes the next wake-up again.
void SessionCore::TimerLoop() {
  Lock lock(mu_);
  while (!closed_) {
    if (std::optional<Error> failure = RunTimers(Clock::now())) {
      // Fail takes mu_ itself, so the lock must be released first.
      lock.unlock();
      Fail(*failure, std::nullopt);
      return;
    }
    Clock::time_point next = NextTimer();
    if (next == Clock::time_point::max()) {
      timer_cv_.wait(lock);
    } else {
      timer_cv_.wait_until(lock, next);
    }
  }
}

// Runs what is due at now: checks and sends keep-alive pings, ends the session when a stream
// we opened was not accepted in time, and resets streams whose close time-out has passed.
std::optional<Error> SessionCore::RunTimers(Clock::time_point now) {
  // At most one keep-alive ping is in flight. Its answer must arrive within
  // connection_write_timeout, and the next ping is scheduled one interval after this one was sent.
  if (config_.enable_keepalive) {
    if (keepalive_ping_ && now >= keepalive_deadline_) {
      return Error(std::string(kErrKeepAliveTimeout));
    }
    if (!keepalive_ping_ && now >= next_keepalive_) {
      keepalive_ping_ = next_ping_id_++;
      keepalive_deadline_ = now + config_.connection_write_timeout;
      next_keepalive_ = now + config_.keepalive_interval;
      QueueControl(FrameType::kPing, kFlagSyn, 0, *keepalive_ping_);
    }
  }
  // deadlines_ is ordered by time, so it is drained from the front until the earliest remaining
  // entry lies in the future.
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    Deadline d = deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    // Deadlines hold weak references. A stream already destroyed or removed from the session is
    // skipped.
    std::shared_ptr<StreamState> st = d.stream.lock();
    if (!st || !st->in_session) continue;
    // An open deadline fails the whole session, but only if the stream is still not acknowledged.
    if (d.open) {
      if (!st->acked) return Error(std::string(kErrStreamOpenTimeout));
      continue;
    }
    // The peer never closed its direction after our Close().
    st->reset = true;
    // The RST travels on a window-update frame with value 0.
    QueueControl(FrameType::kWindowUpdate, kFlagRst, st->id, 0);
    RemoveStream(*st);
    st->cv.notify_all();
  }
  return std::nullopt;
}

Clock::time_point SessionCore::NextTimer() const {
  Clock::time_point next = Clock::time_point::max();
  // While a ping is outstanding, its answer deadline replaces the next ping time.
  if (config_.enable_keepalive) next = keepalive_ping_ ? keepalive_deadline_ : next_keepalive_;
  if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
  return next;
}

Result<std::shared_ptr<StreamState>> SessionCore::Accept() {
  Lock lock(mu_);
  for (;;) {
    accept_cv_.wait(lock, [&] { return closed_ || !accept_queue_.empty(); });
    if (closed_) return EndedError();
    std::shared_ptr<StreamState> st = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    // Streams reset while they waited in the accept queue are dropped, and the loop waits for the
    // next one.
    if (!st->reset) return st;
  }
}

Result<std::shared_ptr<StreamState>> SessionCore::Open() {
  Lock lock(mu_);
  // Blocks while accept_backlog of our opens still lack the peer's ACK. RemoveStream wakes this
  // wait.
  open_cv_.wait(lock, [&] {
    return closed_ || remote_go_away_ ||
           unacked_opens_ < static_cast<size_t>(config_.accept_backlog);
  });
  if (closed_) return EndedError();
  if (remote_go_away_) return Error(std::string(kErrRemoteGoAway));
  // next_stream_id_ is wider than 32 bits. For example, a client handing out 4294967295 moves on
  // to 4294967297, and the next Open then fails here.
  if (next_stream_id_ > UINT32_MAX) return Error(std::string(kErrStreamIdsExhausted));
  auto id = static_cast<uint32_t>(next_stream_id_);
  next_stream_id_ += 2;
  std::shared_ptr<StreamState> st = NewStream(id);
  ++unacked_opens_;
  // The SYN frame also grants the receive window beyond the initial 256 KiB.
  QueueControl(FrameType::kWindowUpdate, kFlagSyn, id, ExtraWindow());
  if (config_.stream_open_timeout.count() > 0) {
    AddDeadline(Clock::now() + config_.stream_open_timeout, st, /*open=*/true);
  }
  return st;
}

Result<std::chrono::nanoseconds> SessionCore::Ping() {
  Lock lock(mu_);
  if (closed_) return EndedError();
  // Ping ids share one counter with the keep-alive pings. The entry in pings_ is set to true when
  // the answer arrives, and it is erased whichever way the wait ends.
  uint32_t id = next_ping_id_++;
  pings_[id] = false;
  QueueControl(FrameType::kPing, kFlagSyn, 0, id);
  Clock::time_point start = Clock::now();
  ping_cv_.wait_until(lock, start + config_.connection_write_timeout,
                      [&] { return closed_ || pings_[id]; });
  bool answered = pings_[id];
  pings_.erase(id);
  if (answered) return Clock::now() - start;
  if (closed_) return EndedError();
  return Error(std::string(kErrPingTimeout));
}

Status SessionCore::GoAway() {
  Lock lock(mu_);
  if (closed_) return EndedError();
  // Only sets the flag and queues the frame. Existing streams are not touched.
  local_go_away_ = true;
  QueueControl(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal));
  return {};
}

// An OK reason with no Go Away frame, so Wait() reports success and EndedError gives
// kErrSessionShutdown.
void SessionCore::Close() { Fail(Status(), std::nullopt); }

bool SessionCore::IsClosed() const {
  Lock lock(mu_);
  return closed_;
}

Status SessionCore::Wait() const {
  Lock lock(mu_);
  closed_cv_.wait(lock, [&] { return closed_; });
  return close_reason_;
}

size_t SessionCore::NumStreams() const {
  Lock lock(mu_);
  return streams_.size();
}

// The caller holds mu_. Once the session is closed, the frame is silently dropped.
void SessionCore::QueueControl(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t value) {
  if (closed_) return;
  control_queue_.push_back(MakeFrame(type, flags, stream_id, value));
  writer_cv_.notify_one();
}

void SessionCore::QueueData(uint32_t stream_id, uint16_t flags, std::string body) {
  if (closed_) return;
  // The body size is narrowed to 32 bits for the header's length field.
  auto length = static_cast<uint32_t>(body.size());
  data_queue_.push_back(MakeFrame(FrameType::kData, flags, stream_id, length, std::move(body)));
  writer_cv_.notify_one();
}

std::shared_ptr<StreamState> SessionCore::NewStream(uint32_t id) {
  auto st = std::make_shared<StreamState>(id, kInitialStreamWindow, config_.max_stream_window);
  streams_[id] = st;
  return st;
}

// The in_session check makes removal idempotent. An unacknowledged stream releases its slot in the
// Open() backlog.
void SessionCore::RemoveStream(StreamState& st) {
  if (!st.in_session) return;
  st.in_session = false;
  streams_.erase(st.id);
  if (!st.acked) {  // One of ours that the peer never accepted.
    --unacked_opens_;
    open_cv_.notify_one();
  }
}

void SessionCore::RemoveIfFinished(StreamState& st) {
  if (st.fin_sent && st.fin_received) RemoveStream(st);
}

void SessionCore::AddDeadline(Clock::time_point when, const std::shared_ptr<StreamState>& st,
                              bool open) {
  // Notifies the timer thread, because the new deadline may be earlier than the time it is
  // sleeping until.
  deadlines_.emplace(when, Deadline{st, open});
  timer_cv_.notify_one();
}

uint32_t SessionCore::ExtraWindow() const {
  // The extra window to grant. With max_stream_window at 1 MiB it is 786432; with the default of
  // 256 KiB it is 0.
  return config_.max_stream_window - kInitialStreamWindow;
}

Error SessionCore::EndedError() const {
  return close_reason_.ok() ? Error(std::string(kErrSessionShutdown)) : close_reason_.error();
}

}  // namespace internal

namespace {

// CheckConfig enforces what the rest of the session relies on: a backlog of at least one, a window
// no smaller than the initial one, positive time-outs where they drive the timers, and no negative
// stream time-outs.
Status CheckConfig(const Config& c) {
  if (c.accept_backlog < 1) return Error("invalid session config: accept backlog below 1");
  if (c.max_stream_window < kInitialStreamWindow) {
    return Error("invalid session config: stream window below 256 KiB");
  }
  // The keep-alive interval is checked only when keep-alive is enabled.
  if (c.connection_write_timeout.count() <= 0 ||
      (c.enable_keepalive && c.keepalive_interval.count() <= 0)) {
    return Error("invalid session config: write time-out and keep-alive interval must be positive");
  }
  if (c.stream_open_timeout.count() < 0 || c.stream_close_timeout.count() < 0) {
    return Error("invalid session config: negative stream time-out");
  }
  return {};
}

// Rejects anything but a stream socket and switches the descriptor to non-blocking mode.
Status PrepareSocket(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return Error::FromErrno("check session socket", errno);
  }
  if (type != SOCK_STREAM) return Error("session socket is not a stream socket");
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Error::FromErrno("set session socket non-blocking", errno);
  }
  return {};
}

}  // namespace

// The descriptor is closed on every failure path, and ownership passes to the core on success. The
// threads start before the Session exists.
Result<std::unique_ptr<Session>> Session::Create(Side side, int fd, const Config& config) {
  Status ok = CheckConfig(config);
  if (ok.ok()) ok = PrepareSocket(fd);
  if (!ok.ok()) {
    ::close(fd);
    return ok.error();
  }
  auto core = std::make_shared<internal::SessionCore>(side, fd, config);
  core->Start();
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

Session::Session(std::shared_ptr<internal::SessionCore> core) : core_(std::move(core)) {}

Session::~Session() { core_->Shutdown(); }

Result<std::unique_ptr<Stream>> Session::Accept() {
  auto st = core_->Accept();
  if (!st.ok()) return st.error();
  // Each stream shares ownership of the core, so streams held after the Session is destroyed still
  // point to a live core.
  return internal::MakeStream(core_, std::move(st).value());
}

Result<std::unique_ptr<Stream>> Session::Open() {
  auto st = core_->Open();
  if (!st.ok()) return st.error();
  return internal::MakeStream(core_, std::move(st).value());
}

Result<std::chrono::nanoseconds> Session::Ping() { return core_->Ping(); }
Status Session::GoAway() { return core_->GoAway(); }
void Session::Close() { core_->Close(); }
bool Session::IsClosed() const { return core_->IsClosed(); }
Status Session::Wait() const { return core_->Wait(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace kyr::mux
