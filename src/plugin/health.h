// The standard gRPC health checking service (grpc.health.v1.Health).
//
// Check answers the status of a known name and fails with NOT_FOUND "unknown service" for any
// other. Watch sends the current status at once (SERVICE_UNKNOWN for an unknown name) and again
// on every change, and stays open until the caller cancels it.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <string>

#include "grpc/health/v1/health.grpc.pb.h"

namespace kyr {

// Thread-safety: all methods may be called from any thread; the status table is guarded by a
// reader-writer lock.
class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  // The empty name (the server as a whole) starts out SERVING.
  HealthService();

  // Sets the status of name and tells every watcher of it.
  void SetServingStatus(const std::string& name, ServingStatus status);

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* ctx,
                                  const grpc::health::v1::HealthCheckRequest* req,
                                  grpc::health::v1::HealthCheckResponse* resp) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* ctx, const grpc::health::v1::HealthCheckRequest* req) override;

  // A Watch call: receives the status of its name whenever it changes.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual const std::string& name() const = 0;
    virtual void Update(ServingStatus status) = 0;
  };

 private:
  friend class HealthWatch;
  // Files w and gives it the current status of its name.
  void AddWatcher(Watcher* w);
  void RemoveWatcher(Watcher* w);

  mutable std::shared_mutex mu_;
  std::map<std::string, ServingStatus> statuses_;  // Guarded by mu_.
  std::set<Watcher*> watchers_;                    // Guarded by mu_.
};

}  // namespace kyr
