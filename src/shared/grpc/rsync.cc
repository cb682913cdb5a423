#include "shared/grpc/rsync.h"

#include <grpcpp/client_context.h>

#include <array>

#include "utils/strings.h"

namespace kyr {
namespace {

// proto3 strings must be UTF-8; a reply that is not cannot be decoded by the host.
std::string WireText(const std::string& s) { return SanitizeUtf8(s); }

RsyncHost HostFromMessage(const proto::RsyncHost& m) {
  RsyncHost h;
  h.ID = m.id();
  h.Host = m.host();
  h.Port = m.port();
  h.User = m.user();
  h.AuthMode = m.auth_mode();
  h.KeyPath = m.key_path();
  h.Password = m.password();
  return h;
}

void HostToMessage(const RsyncHost& h, proto::RsyncHost* m) {
  m->set_id(h.ID);
  m->set_host(h.Host);
  m->set_port(static_cast<int32_t>(h.Port));
  m->set_user(h.User);
  m->set_auth_mode(h.AuthMode);
  m->set_key_path(h.KeyPath);
  m->set_password(h.Password);
}

void TaskInfoToMessage(const RsyncTaskInfo& t, proto::RsyncTaskInfo* m) {
  m->set_id(WireText(t.ID));
  m->set_src(WireText(t.Src));
  m->set_dst(WireText(t.Dst));
  m->set_cache_dir(WireText(t.CacheDir));
  m->set_mode(WireText(t.Mode));
  m->set_status(WireText(t.Status));
  m->set_progress(static_cast<int32_t>(t.Progress));
  m->set_step(WireText(t.Step));
  m->set_start_time(WireText(t.StartTime));
  m->set_end_time(WireText(t.EndTime));
  m->set_error(WireText(t.Error));
  m->set_last_log(WireText(t.LastLog));
}

RsyncTaskInfo TaskInfoFromMessage(const proto::RsyncTaskInfo& m) {
  RsyncTaskInfo t;
  t.ID = m.id();
  t.Src = m.src();
  t.Dst = m.dst();
  t.CacheDir = m.cache_dir();
  t.Mode = m.mode();
  t.Status = m.status();
  t.Progress = m.progress();
  t.Step = m.step();
  t.StartTime = m.start_time();
  t.EndTime = m.end_time();
  t.Error = m.error();
  t.LastLog = m.last_log();
  return t;
}

// An operation's error as the status of a failed call.
grpc::Status CallFailure(const Error& e) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, WireText(e.message()));
}

grpc::Status CommonReply(const Status& s, proto::RsyncCommonResponse* resp) {
  if (!s.ok()) return CallFailure(s.error());
  resp->set_success(true);
  return grpc::Status::OK;
}

}  // namespace

std::string GRPCErrorText(const grpc::Status& status) {
  // The code names a host prints, indexed by grpc::StatusCode.
  static constexpr std::array<std::string_view, 17> kCodeNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto code = static_cast<size_t>(status.error_code());
  std::string name = code < kCodeNames.size() ? std::string(kCodeNames[code])
                                              : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + status.error_message();
}

grpc::Status RsyncGRPCServer::RsyncListTask(grpc::ServerContext*,
                                            const proto::RsyncListTaskRequest* req,
                                            proto::RsyncListTaskResponse* resp) {
  RsyncListTaskRequest r;
  r.Page = req->page();
  r.PageSize = req->page_size();
  Result<RsyncListTaskResponse> out = impl_.ListTask(r);
  if (!out.ok()) return CallFailure(out.error());
  resp->set_total(out->Total);
  for (const RsyncTaskInfo& t : out->Tasks) TaskInfoToMessage(t, resp->add_items());
  return grpc::Status::OK;
}

grpc::Status RsyncGRPCServer::RsyncCreateTask(grpc::ServerContext*,
                                              const proto::RsyncCreateTaskRequest* req,
                                              proto::RsyncCreateTaskResponse* resp) {
  RsyncCreateTaskRequest r;
  r.Src = req->src();
  r.SrcHost = HostFromMessage(req->src_host());  // An absent host reads as all zero.
  r.Dst = req->dst();
  r.DstHost = HostFromMessage(req->dst_host());
  r.Mode = req->mode();
  Result<RsyncCreateTaskResponse> out = impl_.CreateTask(r);
  if (!out.ok()) return CallFailure(out.error());
  resp->set_id(WireText(out->ID));
  return grpc::Status::OK;
}

grpc::Status RsyncGRPCServer::RsyncQueryTask(grpc::ServerContext*,
                                             const proto::RsyncQueryTaskRequest* req,
                                             proto::RsyncTaskInfo* resp) {
  Result<RsyncTaskInfo> out = impl_.QueryTask(RsyncQueryTaskRequest{req->id()});
  if (!out.ok()) return CallFailure(out.error());
  TaskInfoToMessage(*out, resp);
  return grpc::Status::OK;
}

grpc::Status RsyncGRPCServer::RsyncCancelTask(grpc::ServerContext*,
                                              const proto::RsyncCancelTaskRequest* req,
                                              proto::RsyncCommonResponse* resp) {
  return CommonReply(impl_.CancelTask(RsyncCancelTaskRequest{req->id()}), resp);
}

grpc::Status RsyncGRPCServer::RsyncDeleteTask(grpc::ServerContext*,
                                              const proto::RsyncDeleteTaskRequest* req,
                                              proto::RsyncCommonResponse* resp) {
  return CommonReply(impl_.DeleteTask(RsyncDeleteTaskRequest{req->id()}), resp);
}

grpc::Status RsyncGRPCServer::RsyncRetryTask(grpc::ServerContext*,
                                             const proto::RsyncRetryTaskRequest* req,
                                             proto::RsyncCommonResponse* resp) {
  return CommonReply(impl_.RetryTask(RsyncRetryTaskRequest{req->id()}), resp);
}

RsyncGRPCClient::RsyncGRPCClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(proto::Rsync::NewStub(std::move(conn))) {}

Result<RsyncListTaskResponse> RsyncGRPCClient::ListTask(const RsyncListTaskRequest& req) {
  proto::RsyncListTaskRequest m;
  m.set_page(static_cast<int32_t>(req.Page));  // The low 32 bits.
  m.set_page_size(static_cast<int32_t>(req.PageSize));
  proto::RsyncListTaskResponse reply;
  grpc::ClientContext ctx;
  if (grpc::Status s = stub_->RsyncListTask(&ctx, m, &reply); !s.ok()) {
    return Error(GRPCErrorText(s));
  }
  RsyncListTaskResponse out;
  out.Total = reply.total();
  out.Tasks.reserve(reply.items_size());
  for (const proto::RsyncTaskInfo& item : reply.items()) {
    out.Tasks.push_back(TaskInfoFromMessage(item));
  }
  return out;
}

Result<RsyncCreateTaskResponse> RsyncGRPCClient::CreateTask(const RsyncCreateTaskRequest& req) {
  proto::RsyncCreateTaskRequest m;
  m.set_src(req.Src);
  HostToMessage(req.SrcHost, m.mutable_src_host());
  m.set_dst(req.Dst);
  HostToMessage(req.DstHost, m.mutable_dst_host());
  m.set_mode(req.Mode);
  proto::RsyncCreateTaskResponse reply;
  grpc::ClientContext ctx;
  if (grpc::Status s = stub_->RsyncCreateTask(&ctx, m, &reply); !s.ok()) {
    return Error(GRPCErrorText(s));
  }
  return RsyncCreateTaskResponse{reply.id()};
}

Result<RsyncTaskInfo> RsyncGRPCClient::QueryTask(const RsyncQueryTaskRequest& req) {
  proto::RsyncQueryTaskRequest m;
  m.set_id(req.ID);
  proto::RsyncTaskInfo reply;
  grpc::ClientContext ctx;
  if (grpc::Status s = stub_->RsyncQueryTask(&ctx, m, &reply); !s.ok()) {
    return Error(GRPCErrorText(s));
  }
  return TaskInfoFromMessage(reply);
}

Status RsyncGRPCClient::CancelTask(const RsyncCancelTaskRequest& req) {
  return ControlCall<proto::RsyncCancelTaskRequest>(&proto::Rsync::Stub::RsyncCancelTask, req.ID);
}

Status RsyncGRPCClient::DeleteTask(const RsyncDeleteTaskRequest& req) {
  return ControlCall<proto::RsyncDeleteTaskRequest>(&proto::Rsync::Stub::RsyncDeleteTask, req.ID);
}

Status RsyncGRPCClient::RetryTask(const RsyncRetryTaskRequest& req) {
  return ControlCall<proto::RsyncRetryTaskRequest>(&proto::Rsync::Stub::RsyncRetryTask, req.ID);
}

Status RsyncPlugin::GRPCServer(GRPCBroker*, grpc::ServerBuilder& server) {
  if (impl_ == nullptr) return Error("the rsync plugin has no service to serve");
  server_ = std::make_unique<RsyncGRPCServer>(*impl_);
  server.RegisterService(server_.get());
  return Status();
}

std::unique_ptr<Rsync> RsyncPlugin::GRPCClient(std::shared_ptr<grpc::Channel> conn) const {
  return std::make_unique<RsyncGRPCClient>(std::move(conn));
}

const PluginSet& HostPluginSet() {
  static const PluginSet* set =
      new PluginSet{{std::string(kRsyncPluginName), std::make_shared<RsyncPlugin>()}};
  return *set;
}

}  // namespace kyr
