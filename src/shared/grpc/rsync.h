// The task service on the wire: the server adapter that turns gRPC calls into calls on Rsync,
// the client adapter through which a host calls the plugin with the same interface, and the
// plugin object through which the serving frame registers the service.
//
// Thread-safety: the adapters hold nothing but their Rsync or stub and take no locks; every
// method may run on several threads at once, as gRPC calls it.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string_view>

#include "rsync.grpc.pb.h"
#include "shared/grpc/plugin.h"
#include "shared/interface.h"

namespace kyr {

// The plugin's name in the plugin sets of both sides.
inline constexpr std::string_view kRsyncPluginName = "kyr-rsync";

// The text of a failed call as a host reports it: "rpc error: code = Unknown desc = ...".
std::string GRPCErrorText(const grpc::Status& status);

// Serves proto.Rsync by calling impl. An operation's error fails the call with status UNKNOWN
// and the error's text; no reply is sent then. Texts in replies are made valid UTF-8 (invalid
// bytes become U+FFFD), so a task whose log line holds foreign bytes can still be listed.
class RsyncGRPCServer final : public proto::Rsync::Service {
 public:
  explicit RsyncGRPCServer(Rsync& impl) : impl_(impl) {}

  grpc::Status RsyncListTask(grpc::ServerContext* ctx, const proto::RsyncListTaskRequest* req,
                             proto::RsyncListTaskResponse* resp) override;
  grpc::Status RsyncCreateTask(grpc::ServerContext* ctx, const proto::RsyncCreateTaskRequest* req,
                               proto::RsyncCreateTaskResponse* resp) override;
  grpc::Status RsyncQueryTask(grpc::ServerContext* ctx, const proto::RsyncQueryTaskRequest* req,
                              proto::RsyncTaskInfo* resp) override;
  grpc::Status RsyncCancelTask(grpc::ServerContext* ctx, const proto::RsyncCancelTaskRequest* req,
                               proto::RsyncCommonResponse* resp) override;
  grpc::Status RsyncDeleteTask(grpc::ServerContext* ctx, const proto::RsyncDeleteTaskRequest* req,
                               proto::RsyncCommonResponse* resp) override;
  grpc::Status RsyncRetryTask(grpc::ServerContext* ctx, const proto::RsyncRetryTaskRequest* req,
                              proto::RsyncCommonResponse* resp) override;

 private:
  Rsync& impl_;
};

// Calls the plugin over gRPC. A failed call returns an error whose text is
// "rpc error: code = <Code> desc = <message>", e.g. "rpc error: code = Unknown desc = task not
// found". Calls have no deadline.
class RsyncGRPCClient final : public Rsync {
 public:
  explicit RsyncGRPCClient(std::shared_ptr<grpc::Channel> conn);

  Result<RsyncListTaskResponse> ListTask(const RsyncListTaskRequest& req) override;
  Result<RsyncCreateTaskResponse> CreateTask(const RsyncCreateTaskRequest& req) override;
  Result<RsyncTaskInfo> QueryTask(const RsyncQueryTaskRequest& req) override;
  Status CancelTask(const RsyncCancelTaskRequest& req) override;
  Status DeleteTask(const RsyncDeleteTaskRequest& req) override;
  Status RetryTask(const RsyncRetryTaskRequest& req) override;

 private:
  // Sends the id of a task to one of the control calls; their replies say nothing more.
  template <typename Request>
  Status ControlCall(grpc::Status (proto::Rsync::Stub::*call)(grpc::ClientContext*, const Request&,
                                                              proto::RsyncCommonResponse*),
                     const std::string& id) {
    Request m;
    m.set_id(id);
    proto::RsyncCommonResponse reply;
    grpc::ClientContext ctx;
    grpc::Status s = ((*stub_).*call)(&ctx, m, &reply);
    if (s.ok()) return Status();
    return Error(GRPCErrorText(s));
  }

  const std::unique_ptr<proto::Rsync::Stub> stub_;
};

// The plugin object of the task service. In the plugin it serves impl; on the host side it has
// no impl and only creates clients.
class RsyncPlugin final : public GRPCPlugin, public GRPCClientFactory<Rsync> {
 public:
  explicit RsyncPlugin(Rsync* impl = nullptr) : impl_(impl) {}

  // Registers proto.Rsync backed by impl (which must be set). The broker is not used.
  Status GRPCServer(GRPCBroker* broker, grpc::ServerBuilder& server) override;
  std::unique_ptr<Rsync> GRPCClient(std::shared_ptr<grpc::Channel> conn) const override;

 private:
  Rsync* const impl_;
  std::unique_ptr<RsyncGRPCServer> server_;  // Created by GRPCServer; outlives the gRPC server.
};

// The plugin set of this program's host side: "kyr-rsync" with an RsyncPlugin without impl.
const PluginSet& HostPluginSet();

}  // namespace kyr
