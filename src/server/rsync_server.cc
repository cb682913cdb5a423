#include "server/rsync_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "utils/fs.h"
#include "utils/strings.h"
#include "utils/time.h"

namespace kyr {
namespace {

constexpr int kWorkerSlots = 2;

// Only the exact word "password" means password login; every other mode, "Password" included,
// is taken as key login.
bool needsKeyStaging(const RsyncHost& host) {
  return host.AuthMode != "password" && !host.KeyPath.empty();
}

bool isHostAddressChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == ':' || c == '%' || c == '[' || c == ']';
}

// A host name or an IP address (v4, or v6 with or without brackets and zone): nothing that could
// name another directory or read as an option.
bool isPlainHostAddress(std::string_view host) {
  if (host.empty() || host[0] == '.' || host[0] == '-') return false;
  if (host.find("..") != std::string_view::npos) return false;
  for (char c : host) {
    if (!isHostAddressChar(c)) return false;
  }
  return true;
}

SyncHost toSyncHost(const RsyncHost& h) {
  return SyncHost{h.ID, h.Host, h.Port, h.User, h.AuthMode, h.KeyPath, h.Password};
}

// The start of the page window and its length; a window that starts beyond every possible task
// (also when (page-1)*page_size would overflow) starts at the largest position.
std::pair<size_t, size_t> pageWindow(int64_t page, int64_t page_size) {
  if (page < 1 || page_size < 1) return {0, 0};
  const uint64_t skipped_pages = static_cast<uint64_t>(page - 1);
  const uint64_t size = static_cast<uint64_t>(page_size);
  if (skipped_pages > std::numeric_limits<size_t>::max() / size) {
    return {std::numeric_limits<size_t>::max(), 0};
  }
  return {static_cast<size_t>(skipped_pages * size), static_cast<size_t>(size)};
}

}  // namespace

RsyncTaskInfo TaskView(const TaskInfo& t) {
  return RsyncTaskInfo{t.ID,
                       t.Src,
                       t.Dst,
                       t.CacheDir,
                       t.Mode,
                       t.Status,
                       t.Progress,
                       t.Step,
                       FormatViewTime(t.StartTime),
                       FormatViewTime(t.EndTime),
                       t.Error,
                       t.LastLog};
}

RsyncServer::RsyncServer() = default;
RsyncServer::~RsyncServer() = default;

std::string RsyncServer::keyDir() const {
  return JoinPath({cfg_.WorkDir, "data", "rsync", "keys"});
}

Status RsyncServer::Initialize(const PluginInitConfig& cfg, Logger* logger,
                               std::unique_ptr<Transport> transport) {
  logger_ = logger;
  cfg_ = cfg;
  Result<std::unique_ptr<HostApiClient>> client = HostApiClient::Create(cfg_, logger_);
  if (!client.ok()) return client.error();
  apiClient_ = std::move(client).value();
  const std::string task_dir = JoinPath({cfg_.WorkDir, "data", "rsync"});
  const std::string tmp_dir = JoinPath({task_dir, "tmp"});
  logger_->Info("initialize", "taskDir", task_dir, "tmpDir", tmp_dir);
  rsyncLib_ = transport
                  ? std::make_unique<SyncLib>(task_dir, kWorkerSlots, tmp_dir, std::move(transport))
                  : std::make_unique<SyncLib>(task_dir, kWorkerSlots, tmp_dir);
  // A key directory that cannot be created shows up later as a failing key copy.
  (void)MkdirAll(keyDir(), 0755);
  PluginInitConfig shown = cfg_;
  shown.Key.clear();
  logger_->Info("initialize", "config", shown);
  return {};
}

Status RsyncServer::checkHostAddress(const RsyncHost& host, std::string_view role) const {
  if (host.Host.empty() && !needsKeyStaging(host)) return {};
  if (isPlainHostAddress(host.Host)) return {};
  logger_->Error("invalid host address", "hostID", host.ID, "host", host.Host);
  return Error("invalid " + std::string(role) + " host address " + Quote(host.Host) +
               ": not a plain host name or IP address");
}

Status RsyncServer::stageKey(RsyncHost& host, std::string_view role) const {
  if (!needsKeyStaging(host)) return {};
  const std::string staged = JoinPath({keyDir(), host.Host});
  if (Status s = apiClient_->copyKeyFile(cfg_.WorkHost, host.KeyPath, staged); !s.ok()) {
    const std::string what = "failed to init " + std::string(role) + " key file";
    logger_->Error(what, "hostID", host.ID, "err", s.error());
    return Error::Wrap(what, s.error());
  }
  // The copy lands on this machine; ssh refuses a private key that others can read.
  if (::chmod(staged.c_str(), 0600) != 0) {
    logger_->Warn("failed to restrict staged key file", "filePath", staged, "error",
                  Error::FromErrno("chmod " + staged, errno));
  }
  host.KeyPath = staged;
  return {};
}

int64_t RsyncServer::knownSourceSize(const RsyncCreateTaskRequest& req) const {
  logger_->Info("automatically getting file size from source host", "hostID", req.SrcHost.ID,
                "srcPath", req.Src);
  Result<int64_t> size = apiClient_->getRemoteFileSize(req.SrcHost.ID, req.Src);
  if (!size.ok()) {
    logger_->Warn("failed to get remote file size, will use estimation logic", "error",
                  size.error());
    return 0;
  }
  logger_->Info("successfully got file size", "size", *size, "srcPath", req.Src);
  return *size;
}

Result<RsyncCreateTaskResponse> RsyncServer::CreateTask(const RsyncCreateTaskRequest& req) {
  RsyncHost src = req.SrcHost;
  RsyncHost dst = req.DstHost;
  if (Status s = checkHostAddress(src, "src"); !s.ok()) return s.error();
  if (Status s = checkHostAddress(dst, "dst"); !s.ok()) return s.error();
  if (Status s = stageKey(src, "src"); !s.ok()) return s.error();
  if (Status s = stageKey(dst, "dst"); !s.ok()) return s.error();
  const int64_t known_size = knownSourceSize(req);
  Result<std::string> id = rsyncLib_->CreateTaskWithKnownSize(
      toSyncHost(src), req.Src, toSyncHost(dst), req.Dst, req.Mode, known_size);
  if (!id.ok()) {
    logger_->Error("failed to create task", "error", id.error());
    return Error::Wrap("failed to create task", id.error());
  }
  return RsyncCreateTaskResponse{*id};
}

Result<RsyncListTaskResponse> RsyncServer::ListTask(const RsyncListTaskRequest& req) {
  auto [start, count] = pageWindow(req.Page, req.PageSize);
  auto [total, page] = rsyncLib_->ListTasksRange(start, count);
  RsyncListTaskResponse response;
  response.Total = static_cast<int64_t>(total);
  response.Tasks.reserve(page.size());
  for (const TaskInfo& task : page) response.Tasks.push_back(TaskView(task));
  return response;
}

Result<RsyncTaskInfo> RsyncServer::QueryTask(const RsyncQueryTaskRequest& req) {
  std::optional<TaskInfo> task = rsyncLib_->QueryTask(req.ID);
  if (!task) {
    logger_->Error("task not found", "taskID", req.ID);
    return Error("task not found");
  }
  return TaskView(*task);
}

Status RsyncServer::controlTask(Status (SyncLib::*operation)(const std::string&),
                                std::string_view what, const std::string& id) {
  if (Status s = (rsyncLib_.get()->*operation)(id); !s.ok()) {
    logger_->Error(what, "taskID", id, "error", s.error());
    return Error::Wrap(what, s.error());
  }
  return {};
}

Status RsyncServer::CancelTask(const RsyncCancelTaskRequest& req) {
  return controlTask(&SyncLib::CancelTask, "failed to cancel task", req.ID);
}

Status RsyncServer::DeleteTask(const RsyncDeleteTaskRequest& req) {
  return controlTask(&SyncLib::DeleteTask, "failed to delete task", req.ID);
}

Status RsyncServer::RetryTask(const RsyncRetryTaskRequest& req) {
  return controlTask(&SyncLib::RetryTask, "failed to retry task", req.ID);
}

}  // namespace kyr
