// Capture of the program's own standard output and error, and the plugin.GRPCStdio service
// that streams it to the host.
//
// Two pipes take the place of file descriptors 1 and 2 once serving begins. One copy thread per
// pipe reads chunks of at most 1024 bytes and hands each to the hub, which gives it to exactly
// one open StreamStdio call; the hand-off is unbuffered, so a copy thread waits until a stream
// takes its chunk, and the program's writes stall once a pipe is full while no stream is open.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "plugin/framework_logger.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "plugin/unix_socket.h"

namespace kyr {

// The unbuffered meeting point of the copy threads and the streams.
//
// Thread-safety: all methods may be called from any thread.
class StdioHub {
 public:
  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  // A stream waiting for its next chunk.
  class Taker {
   public:
    virtual ~Taker() = default;
    // Delivers a chunk to a taker that waited; called without the hub's lock.
    virtual void Take(Chunk chunk) = 0;
  };

  // Blocks until a taker took the chunk (true) or the hub was closed (false).
  bool Hand(Chunk chunk);
  // What a taker gets: a chunk that was waiting, or else either a promise that the next chunk
  // will come through Take (t is filed as waiting) or the news that the hub is closed.
  struct Next {
    std::optional<Chunk> chunk;
    bool closed = false;
  };
  // When chunks of both channels wait, either may come first.
  Next TakeOrWait(Taker* t);
  // Removes a waiting taker. False when t is not waiting, because a chunk is on its way to it.
  bool Withdraw(Taker* t);
  // Releases every Hand call, now and later.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable taken_;
  std::optional<Chunk> pending_stdout_;  // Guarded by mu_.
  std::optional<Chunk> pending_stderr_;  // Guarded by mu_.
  std::deque<Taker*> takers_;            // Guarded by mu_.
  bool closed_ = false;                  // Guarded by mu_.
};

// plugin.GRPCStdio: each StreamStdio call takes chunks from the hub until the caller cancels.
class StdioService final : public plugin::GRPCStdio::CallbackService {
 public:
  explicit StdioService(StdioHub& hub) : hub_(hub) {}

  grpc::ServerWriteReactor<plugin::StdioData>* StreamStdio(
      grpc::CallbackServerContext* ctx, const google::protobuf::Empty* req) override;

 private:
  StdioHub& hub_;
};

// The two capture pipes and their copy threads.
class StdioCapture {
 public:
  // Creates the pipes.
  static Result<std::unique_ptr<StdioCapture>> Create();
  ~StdioCapture();

  // Starts the copy threads, which hand what they read to hub and log through log; both must
  // outlive Stop.
  void Start(StdioHub& hub, FrameworkLogger& log);
  // Makes the pipes the program's standard output and error (file descriptors 1 and 2).
  Status Redirect();
  // Ends the copy threads and waits for them; the hub must be closed first or at once after.
  void Stop();

 private:
  StdioCapture() = default;
  void CopyLoop(int fd, plugin::StdioData::Channel channel, StdioHub& hub, FrameworkLogger& log);

  UniqueFd out_read_, out_write_, err_read_, err_write_;
  UniqueFd wake_read_, wake_write_;  // A write here ends the copy threads.
  std::thread out_thread_, err_thread_;
};

}  // namespace kyr
