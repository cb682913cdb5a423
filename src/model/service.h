// The records exchanged between the wire adapters and the task service. Plain values; the
// adapters create request records per call and the service creates the responses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/json.h"

namespace kyr {

// A host taking part in a transfer.
struct RsyncHost {
  uint64_t ID = 0;       // The host application's id of the host (for host API calls).
  std::string Host;      // Host name or address for ssh.
  int64_t Port = 0;      // ssh port; values above 0 are used.
  std::string User;      // Login name.
  std::string AuthMode;  // "privateKey" or "password".
  std::string KeyPath;   // Private key path on the center machine, as the host keeps it.
  std::string Password;  // Secret: never logged.
};

struct RsyncCreateTaskRequest {
  std::string Src;
  RsyncHost SrcHost;
  std::string Dst;
  RsyncHost DstHost;
  std::string Mode;
};

struct RsyncCreateTaskResponse {
  std::string ID;
};

struct RsyncListTaskRequest {
  int64_t Page = 0;  // Counted from 1.
  int64_t PageSize = 0;
};

// The task view: what a host may see of a task (no host records, no secrets).
struct RsyncTaskInfo {
  std::string ID;
  std::string Src;
  std::string Dst;
  std::string CacheDir;
  std::string Mode;
  std::string Status;
  int64_t Progress = 0;
  std::string Step;
  std::string StartTime;
  std::string EndTime;
  std::string Error;
  std::string LastLog;

  friend bool operator==(const RsyncTaskInfo&, const RsyncTaskInfo&) = default;
};

struct RsyncListTaskResponse {
  int64_t Total = 0;  // Number of tasks before paging.
  std::vector<RsyncTaskInfo> Tasks;
};

struct RsyncQueryTaskRequest {
  std::string ID;
};
struct RsyncCancelTaskRequest {
  std::string ID;
};
struct RsyncDeleteTaskRequest {
  std::string ID;
};
struct RsyncRetryTaskRequest {
  std::string ID;
};

// JSON forms with the records' keys in declaration order.
void WriteJson(JsonWriter& w, const RsyncHost& h);
void WriteJson(JsonWriter& w, const RsyncCreateTaskRequest& r);
void WriteJson(JsonWriter& w, const RsyncCreateTaskResponse& r);
void WriteJson(JsonWriter& w, const RsyncListTaskRequest& r);
void WriteJson(JsonWriter& w, const RsyncTaskInfo& t);
void WriteJson(JsonWriter& w, const RsyncListTaskResponse& r);

}  // namespace kyr
