/*
 * Moves the program's own standard output and error to gRPC StreamStdio callers. StdioCapture runs
 * one copy thread per capture pipe; each polls its pipe and the wake pipe, reads a chunk and calls
 * StdioHub::Hand. Hand gives the chunk straight to the oldest waiting StdioStream through Take, or
 * parks it in a per-channel slot and blocks until a stream's TakeOrWait empties that slot or Close
 * runs. Each StdioStream writes one message at a time and asks the hub again only when the write
 * completes. Cancelling withdraws a waiting stream; if a chunk is already on its way, Take
 * finishes the call instead.
 */
#include "plugin/stdio.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kyr {
namespace {

constexpr size_t kChunkSize = 1024;

// One StreamStdio call: waits for a chunk, writes it, and waits again until cancelled.
class StdioStream final : public grpc::ServerWriteReactor<plugin::StdioData>,
                          public StdioHub::Taker {
 public:
  // Asks the hub at once, so a chunk that is already parked is written without waiting.
  explicit StdioStream(StdioHub& hub) : hub_(hub) {
    std::lock_guard lock(mu_);
    NextLocked();
  }

  // Reached only after the hub filed this stream as a taker; a cancelled stream ends the call
  // instead of writing.
  void Take(StdioHub::Chunk chunk) override {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      FinishLocked(grpc::Status::OK);  // The chunk is lost with the stream.
      return;
    }
    WriteLocked(std::move(chunk));
  }

  // Each completed write either ends the call, on cancel or a failed send, or asks the hub for the
  // next chunk, so a stream has at most one write outstanding.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      FinishLocked(grpc::Status::OK);
    } else if (!ok) {
      FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending stdio data failed"));
    } else {
      NextLocked();
    }
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // When not waiting, a write is in flight and OnWriteDone finishes the call; when Withdraw
    // fails, Hand has already popped this taker and its Take finishes the call.
    if (waiting_ && hub_.Withdraw(this)) FinishLocked(grpc::Status::OK);
  }

  // The reactor owns itself: StreamStdio creates it with new, and it is deleted once gRPC reports
  // the call done.
  void OnDone() override { delete this; }

 private:
  void NextLocked() {
    StdioHub::Next next = hub_.TakeOrWait(this);
    if (next.chunk) {
      WriteLocked(std::move(*next.chunk));
    } else if (next.closed) {
      FinishLocked(grpc::Status::OK);
    } else {
      waiting_ = true;
    }
  }

  void WriteLocked(StdioHub::Chunk chunk) {
    waiting_ = false;
    msg_.set_channel(chunk.channel);
    msg_.set_data(std::move(chunk.data));
    StartWrite(&msg_);
  }

  void FinishLocked(const grpc::Status& status) {
    // Take, OnWriteDone and OnCancel can each get here; the flag keeps Finish to a single call.
    if (finished_) return;
    finished_ = true;
    waiting_ = false;
    Finish(status);
  }

  StdioHub& hub_;
  std::mutex mu_;
  plugin::StdioData msg_;   // Guarded by mu_; the message being written.
  bool waiting_ = false;    // Guarded by mu_; filed with the hub as a taker.
  bool cancelled_ = false;  // Guarded by mu_.
  bool finished_ = false;   // Guarded by mu_.
};

}  // namespace

bool StdioHub::Hand(Chunk chunk) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (!takers_.empty()) {
    Taker* t = takers_.front();
    takers_.pop_front();
    // Take locks the stream's mutex, and streams call TakeOrWait while holding that mutex;
    // dropping the hub lock first keeps the two locks from being taken in opposite orders.
    lock.unlock();
    t->Take(std::move(chunk));
    return true;
  }
  // Each channel has a single slot, and its copy thread blocks below until the chunk is gone, so a
  // slot never holds two chunks.
  auto& slot = chunk.channel == plugin::StdioData::STDERR ? pending_stderr_ : pending_stdout_;
  slot = std::move(chunk);
  // Woken by TakeOrWait emptying a slot or by Close. An empty slot means a stream took this chunk;
  // if the hub closed with the chunk still parked, the chunk is dropped and false tells the copy
  // thread to stop.
  taken_.wait(lock, [&] { return closed_ || !slot.has_value(); });
  if (!slot.has_value()) return true;
  slot.reset();
  return false;
}

StdioHub::Next StdioHub::TakeOrWait(Taker* t) {
  std::lock_guard lock(mu_);
  // Stderr is checked before stdout.
  for (auto* slot : {&pending_stderr_, &pending_stdout_}) {
    if (slot->has_value()) {
      Next next{std::move(*slot)};
      slot->reset();
      // Both copy threads wait on the same condition variable, each for its own slot, so all are
      // woken.
      taken_.notify_all();
      return next;
    }
  }
  // A closed hub with no parked chunk ends the stream rather than filing it as a taker.
  if (closed_) return Next{std::nullopt, true};
  takers_.push_back(t);
  return Next{};
}

bool StdioHub::Withdraw(Taker* t) {
  std::lock_guard lock(mu_);
  auto it = std::find(takers_.begin(), takers_.end(), t);
  if (it == takers_.end()) return false;
  takers_.erase(it);
  return true;
}

void StdioHub::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  taken_.notify_all();
}

grpc::ServerWriteReactor<plugin::StdioData>* StdioService::StreamStdio(
    grpc::CallbackServerContext*, const google::protobuf::Empty*) {
  return new StdioStream(hub_);
}

Result<std::unique_ptr<StdioCapture>> StdioCapture::Create() {
  std::unique_ptr<StdioCapture> c(new StdioCapture);
  struct {
    UniqueFd* read;
    UniqueFd* write;
  } pipes[] = {{&c->out_read_, &c->out_write_},
               {&c->err_read_, &c->err_write_},
               {&c->wake_read_, &c->wake_write_}};
  // Each pipe's two ends are moved into the members; on failure the unique_ptr destroys the partly
  // filled object, and Stop has no threads to join.
  for (const auto& p : pipes) {
    Result<Pipe> pipe = MakePipe();
    if (!pipe.ok()) return pipe.error();
    *p.read = std::move(pipe.value().read);
    *p.write = std::move(pipe.value().write);
  }
  return c;
}

StdioCapture::~StdioCapture() { Stop(); }

void StdioCapture::Start(StdioHub& hub, FrameworkLogger& log) {
  out_thread_ = std::thread(
      [this, &hub, &log] { CopyLoop(out_read_.get(), plugin::StdioData::STDOUT, hub, log); });
  err_thread_ = std::thread(
      [this, &hub, &log] { CopyLoop(err_read_.get(), plugin::StdioData::STDERR, hub, log); });
}

Status StdioCapture::Redirect() {
  // dup2 points descriptors 1 and 2 at the pipes' write ends, so everything the program writes
  // there reaches the copy threads.
  if (::dup2(out_write_.get(), STDOUT_FILENO) < 0) {
    return Error::FromErrno("redirect standard output", errno);
  }
  if (::dup2(err_write_.get(), STDERR_FILENO) < 0) {
    return Error::FromErrno("redirect standard error", errno);
  }
  // Only descriptors 1 and 2 keep the write ends open now.
  out_write_.Reset();
  err_write_.Reset();
  return Status();
}

void StdioCapture::Stop() {
  if (wake_write_.valid()) {
    // Neither copy thread reads the wake pipe, so one byte keeps it readable and ends the poll in
    // both threads.
    char b = 0;
    (void)!::write(wake_write_.get(), &b, 1);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

void StdioCapture::CopyLoop(int fd, plugin::StdioData::Channel channel, StdioHub& hub,
                            FrameworkLogger& log) {
  for (;;) {
    // Polling the wake pipe too lets Stop end a thread that would otherwise block in read with no
    // output coming.
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log.Warn("error copying stdio data, stopping copy", "err", Error::FromErrno("poll", errno));
      return;
    }
    // The wake pipe is checked first, so Stop wins even when output is also ready.
    if (p[1].revents != 0) return;
    // A chunk holds at most kChunkSize (1024) bytes; a short read is trimmed below.
    std::string chunk(kChunkSize, '\0');
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      log.Warn("error copying stdio data, stopping copy", "err", Error::FromErrno("read", errno));
      return;
    }
    // read returns 0 only once every write end of the pipe is closed.
    if (n == 0) {
      log.Debug("stdio EOF, exiting copy loop");
      return;
    }
    chunk.resize(static_cast<size_t>(n));
    // Blocks until a stream takes the chunk; false means the hub closed and the chunk was dropped.
    if (!hub.Hand({channel, std::move(chunk)})) return;
  }
}

}  // namespace kyr
