/*
 * Files messages from the host's broker stream into two tables guarded by mu_. Knocks are kept by
 * service id with no expiry; any other message goes into a one-message slot per service id, whose
 * entry a background thread removes at its expiry time. That thread sleeps on changed_ until the
 * earliest expiry or a change, and the destructor sets stopping_ and wakes it so it can be joined.
 * StartStream feeds Receive until the stream ends and then closes the broker; a stream started
 * after that reads one message and ends.
 */
#include "plugin/broker.h"

namespace kyr {

GRPCBroker::GRPCBroker(Clock::duration expiry)
    : expiry_(expiry), expiry_thread_([this] { ExpiryLoop(); }) {}

GRPCBroker::~GRPCBroker() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so the expiry thread cannot check stopping_ and then miss the notify.
    stopping_ = true;
  }
  changed_.notify_all();
  expiry_thread_.join();
}

void GRPCBroker::Receive(const plugin::ConnInfo& info) {
  std::lock_guard lock(mu_);
  // Only knock true with ack false counts as a knock; a later knock for the same id replaces the
  // earlier one.
  if (info.has_knock() && info.knock().knock() && !info.knock().ack()) {
    knocks_[info.service_id()] = info;
    return;
  }
  auto [it, created] = pending_.try_emplace(info.service_id());
  // Expiry counts from the entry's creation; later messages for the id do not extend it.
  if (created) it->second.expires = Clock::now() + expiry_;
  // The slot holds one message; while it is full, later ones are dropped.
  if (!it->second.slot) it->second.slot = info;
  // Wakes the expiry thread so it recomputes the earliest expiry with the new entry.
  changed_.notify_all();
}

bool GRPCBroker::Close() {
  std::lock_guard lock(mu_);
  bool was_open = !closed_;
  closed_ = true;
  return was_open;
}

bool GRPCBroker::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void GRPCBroker::ExpirePending(Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires <= now; });
}

std::optional<plugin::ConnInfo> GRPCBroker::Pending(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second.slot;
}

bool GRPCBroker::HasKnock(uint32_t id) const {
  std::lock_guard lock(mu_);
  return knocks_.contains(id);
}

void GRPCBroker::ExpiryLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // With nothing to expire, sleeps until Receive or the destructor notifies.
    if (pending_.empty()) {
      changed_.wait(lock);
      continue;
    }
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, entry] : pending_) next = std::min(next, entry.expires);
    // Any wakeup recomputes the earliest expiry; on timeout the lock is released because
    // ExpirePending takes the same non-recursive mutex.
    if (changed_.wait_until(lock, next) == std::cv_status::timeout) {
      lock.unlock();
      ExpirePending(Clock::now());
      lock.lock();
    }
  }
}

grpc::Status GRPCBrokerService::StartStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  plugin::ConnInfo info;
  if (broker_.closed()) {
    // Reads and drops one message, then ends the stream.
    stream->Read(&info);
    return grpc::Status::OK;
  }
  while (stream->Read(&info)) broker_.Receive(info);
  // Runs once the host's stream ends, so any later stream takes the branch above.
  broker_.Close();
  return grpc::Status::OK;
}

}  // namespace kyr
