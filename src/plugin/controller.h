// The host framework's controller (plugin.GRPCController): Shutdown stops the plugin.
#pragma once

#include <functional>

#include "plugin/grpc_controller.grpc.pb.h"

namespace kyr {

// Shutdown asks the serving frame to stop and keeps the call open: the frame stops the server
// at once, which cancels the call, so the caller sees its call end with a transport error
// instead of a reply.
class ControllerService final : public plugin::GRPCController::CallbackService {
 public:
  // stop is called once per Shutdown call, on a gRPC thread.
  explicit ControllerService(std::function<void()> stop) : stop_(std::move(stop)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* ctx, const plugin::Empty* req,
                                     plugin::Empty* resp) override;

 private:
  const std::function<void()> stop_;
};

}  // namespace kyr
