// RsyncServer: the task service behind the six task operations.
//
// Before a task is created it has the hosts' ssh private keys copied into the plugin's key
// directory and learns the size of the source tree, both through the host API; it converts the
// service records into the engine's records and the engine's task records into task views, pages
// the task list, and adds context to every failure it returns and logs it once.
//
// Thread-safety: Initialize is called once, before any task operation; afterwards the task
// operations may run on any number of threads at once. The service holds no lock: its members
// are only read after Initialize, and the host API client and the engine are safe for concurrent
// use.
#pragma once

#include <memory>
#include <string>

#include "model/service.h"
#include "rsync/synclib/synclib.h"
#include "rsync/transport/transport.h"
#include "server/host_api.h"
#include "shared/config.h"
#include "shared/interface.h"
#include "utils/logger.h"

namespace kyr {

class RsyncServer final : public Rsync {
 public:
  RsyncServer();
  ~RsyncServer() override;

  // Sets up the host API client, the engine (task store <work_dir>/data/rsync, 2 worker slots,
  // cache directories in <work_dir>/data/rsync/tmp) and the key directory
  // <work_dir>/data/rsync/keys. Fails only when `https` is true and `cert`/`key` are not a valid
  // key pair, with the parser's error. `logger` must outlive the service. `transport` replaces
  // the rsync transport (tests); null means the real one.
  Status Initialize(const PluginInitConfig& cfg, Logger* logger,
                    std::unique_ptr<Transport> transport = nullptr);

  // The page of task views from (page-1)*page_size, in the store's stable order, and the number
  // of all tasks. A page below 1 or a page size below 1 gives an empty page. Never fails.
  Result<RsyncListTaskResponse> ListTask(const RsyncListTaskRequest& req) override;
  // Stages the key files, probes the source size and admits the task; returns its id.
  Result<RsyncCreateTaskResponse> CreateTask(const RsyncCreateTaskRequest& req) override;
  // The view of one task, or "task not found".
  Result<RsyncTaskInfo> QueryTask(const RsyncQueryTaskRequest& req) override;
  Status CancelTask(const RsyncCancelTaskRequest& req) override;
  Status DeleteTask(const RsyncDeleteTaskRequest& req) override;
  Status RetryTask(const RsyncRetryTaskRequest& req) override;

  // The directory that staged keys are copied into.
  std::string keyDir() const;

 private:
  // Refuses a host whose address could not serve as a file name in the key directory.
  Status checkHostAddress(const RsyncHost& host, std::string_view role) const;
  // Has the key of host copied into the key directory and points host.KeyPath at the copy,
  // unless host logs in with a password or names no key. role is "src" or "dst".
  Status stageKey(RsyncHost& host, std::string_view role) const;
  // The source size from du on the source host, or 0 (unknown) when that fails.
  int64_t knownSourceSize(const RsyncCreateTaskRequest& req) const;
  // Runs a control operation of the engine; a failure is logged with `what` and wrapped in it.
  Status controlTask(Status (SyncLib::*operation)(const std::string&), std::string_view what,
                     const std::string& id);

  // Constant after Initialize.
  Logger* logger_ = nullptr;
  PluginInitConfig cfg_;
  std::unique_ptr<HostApiClient> apiClient_;
  std::unique_ptr<SyncLib> rsyncLib_;
};

// The view of a task record that may leave the plugin: no host records, no known size; times
// as "2006-01-02T15:04:05+08:00" in the zone they were taken in.
RsyncTaskInfo TaskView(const TaskInfo& task);

}  // namespace kyr
