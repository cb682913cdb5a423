// The task service interface: the seam between the wire adapters and the task service.
//
// Implemented by the task service in the plugin and by the gRPC client adapter on the host
// side. Every operation may be called from several threads at once; implementations are
// responsible for their own safety under concurrent calls.
#pragma once

#include "model/service.h"
#include "utils/error.h"

namespace kyr {

class Rsync {
 public:
  virtual ~Rsync() = default;

  virtual Result<RsyncListTaskResponse> ListTask(const RsyncListTaskRequest& req) = 0;
  virtual Result<RsyncCreateTaskResponse> CreateTask(const RsyncCreateTaskRequest& req) = 0;
  virtual Result<RsyncTaskInfo> QueryTask(const RsyncQueryTaskRequest& req) = 0;
  virtual Status CancelTask(const RsyncCancelTaskRequest& req) = 0;
  virtual Status DeleteTask(const RsyncDeleteTaskRequest& req) = 0;
  virtual Status RetryTask(const RsyncRetryTaskRequest& req) = 0;
};

}  // namespace kyr
