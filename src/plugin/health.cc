/*
 * Serves the gRPC health service from a name-to-status map in which the empty name starts as
 * SERVING. Check answers at once from the map. Watch creates a HealthWatch, which registers with
 * the service and is sent the current status, or SERVICE_UNKNOWN, straight away. SetServingStatus
 * pushes each change to the watchers of that name.
 */
#include "plugin/health.h"

#include <mutex>
#include <optional>

namespace kyr {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch call. Only the latest status matters, so an update that arrives while a write is in
// flight replaces any update still waiting.
class HealthWatch final : public grpc::ServerWriteReactor<HealthCheckResponse>,
                          public HealthService::Watcher {
 public:
  // Registering here starts the first write before Watch returns the reactor.
  HealthWatch(HealthService& service, std::string name)
      : service_(service), name_(std::move(name)) {
    service_.AddWatcher(this);
  }

  const std::string& name() const override { return name_; }

  // Runs with the service's lock held. During a write, the status waits in next_ and replaces any
  // older waiting one: SERVING then NOT_SERVING during one write sends only NOT_SERVING.
  void Update(HealthService::ServingStatus status) override {
    std::lock_guard lock(mu_);
    if (finished_) return;
    if (writing_) {
      next_ = status;
      return;
    }
    StartWriteLocked(status);
  }

  // When OnCancel came during a write, finishing happens here; otherwise any waiting status is
  // sent next.
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    writing_ = false;
    if (!ok || cancelled_) {
      FinishLocked();
    } else if (next_) {
      StartWriteLocked(*next_);
      next_.reset();
    }
  }

  void OnCancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    if (!writing_) FinishLocked();
  }

  // Removing the watcher before delete keeps SetServingStatus from calling Update on a freed
  // watcher.
  void OnDone() override {
    service_.RemoveWatcher(this);
    delete this;
  }

 private:
  // resp_ is reused by every write, so writing_ keeps at most one write in flight.
  void StartWriteLocked(HealthService::ServingStatus status) {
    writing_ = true;
    resp_.set_status(status);
    StartWrite(&resp_);
  }

  // finished_ makes Finish run once, whether from OnCancel or OnWriteDone, and turns later Updates
  // into no-ops.
  void FinishLocked() {
    if (finished_) return;
    finished_ = true;
    Finish(grpc::Status::OK);
  }

  HealthService& service_;
  const std::string name_;
  std::mutex mu_;
  HealthCheckResponse resp_;                          // Guarded by mu_.
  std::optional<HealthService::ServingStatus> next_;  // Guarded by mu_.
  bool writing_ = false;                              // Guarded by mu_.
  bool cancelled_ = false;                            // Guarded by mu_.
  bool finished_ = false;                             // Guarded by mu_.
};

HealthService::HealthService() { statuses_[""] = HealthCheckResponse::SERVING; }

void HealthService::SetServingStatus(const std::string& name, ServingStatus status) {
  std::unique_lock lock(mu_);
  statuses_[name] = status;
  for (Watcher* w : watchers_) {
    if (w->name() == name) w->Update(status);
  }
}

// An unknown name gets NOT_FOUND here, while Watch streams SERVICE_UNKNOWN for it.
grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* ctx,
                                               const HealthCheckRequest* req,
                                               HealthCheckResponse* resp) {
  grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
  std::shared_lock lock(mu_);
  auto it = statuses_.find(req->service());
  if (it == statuses_.end()) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    resp->set_status(it->second);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(grpc::CallbackServerContext*,
                                                                    const HealthCheckRequest* req) {
  return new HealthWatch(*this, req->service());
}

// Registering and sending the first status under one lock means no SetServingStatus change can
// slip between them.
void HealthService::AddWatcher(Watcher* w) {
  std::unique_lock lock(mu_);
  watchers_.insert(w);
  auto it = statuses_.find(w->name());
  w->Update(it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second);
}

void HealthService::RemoveWatcher(Watcher* w) {
  std::unique_lock lock(mu_);
  watchers_.erase(w);
}

}  // namespace kyr
