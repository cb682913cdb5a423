// The connection broker of the host framework (plugin.GRPCBroker).
//
// The host opens StartStream right after connecting and keeps it open. This plugin neither
// offers nor dials brokered services, so it never sends on the stream; it only files what the
// host sends: a knock (knock true, ack false) in the table of brokered streams, anything else in
// the pending entry of its service id, which is removed 5 seconds after it was created whether
// or not anything took the message. When the first stream ends the broker is closed, and a later
// stream is ended after its first message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "plugin/grpc_broker.grpc.pb.h"

namespace kyr {

// Thread-safety: all methods may be called from any thread; both tables are guarded by one lock.
class GRPCBroker {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the thread that removes pending entries once they expire.
  explicit GRPCBroker(Clock::duration expiry = std::chrono::seconds(5));
  ~GRPCBroker();
  GRPCBroker(const GRPCBroker&) = delete;
  GRPCBroker& operator=(const GRPCBroker&) = delete;

  // Files one message from the host.
  void Receive(const plugin::ConnInfo& info);
  // Marks the broker closed; true when it was open until now.
  bool Close();
  bool closed() const;

  // Removes the pending entries that expire at or before now (the expiry thread's work).
  void ExpirePending(Clock::time_point now);

  // The message waiting in the pending entry of id, if the entry exists.
  std::optional<plugin::ConnInfo> Pending(uint32_t id) const;
  bool HasKnock(uint32_t id) const;

 private:
  struct PendingEntry {
    std::optional<plugin::ConnInfo> slot;  // A queue of one message.
    Clock::time_point expires;
  };

  void ExpiryLoop();

  const Clock::duration expiry_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint32_t, plugin::ConnInfo> knocks_;  // Guarded by mu_.
  std::map<uint32_t, PendingEntry> pending_;     // Guarded by mu_.
  bool closed_ = false;                          // Guarded by mu_.
  bool stopping_ = false;                        // Guarded by mu_.

  std::thread expiry_thread_;
};

// plugin.GRPCBroker: StartStream feeds the broker until the stream ends.
class GRPCBrokerService final : public plugin::GRPCBroker::Service {
 public:
  explicit GRPCBrokerService(GRPCBroker& broker) : broker_(broker) {}

  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;

 private:
  GRPCBroker& broker_;
};

}  // namespace kyr
