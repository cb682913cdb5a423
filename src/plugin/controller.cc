#include "plugin/controller.h"

namespace kyr {
namespace {

// A Shutdown call that ends only when the server cancels it.
class PendingShutdown final : public grpc::ServerUnaryReactor {
 public:
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

}  // namespace

grpc::ServerUnaryReactor* ControllerService::Shutdown(grpc::CallbackServerContext*,
                                                      const plugin::Empty*, plugin::Empty*) {
  auto* reactor = new PendingShutdown;
  stop_();
  return reactor;
}

}  // namespace kyr
