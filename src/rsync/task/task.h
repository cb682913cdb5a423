// The task record, its host record, the status and step vocabularies, and the task file
// format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace kyr {

// Task status words.
namespace task_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSuccess = "success";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace task_status

// Task step words.
namespace task_step {
inline constexpr std::string_view kNone = "none";
inline constexpr std::string_view kSrcToCenter = "src_to_center";
inline constexpr std::string_view kCenterToDst = "center_to_dst";
}  // namespace task_step

// One end of a transfer.
struct TaskHost {
  uint64_t ID = 0;       // The host application's id of the host.
  std::string Host;      // Host name or address for ssh and rsync.
  int64_t Port = 0;      // ssh port; 0 or less means the ssh default.
  std::string User;      // Login name; may be empty.
  std::string AuthMode;  // "password" or "privateKey" (letter case ignored by the transport).
  std::string KeyPath;   // Private key file on the center machine.
  std::string Password;  // Secret: only ever written to the owner-only task file.

  friend bool operator==(const TaskHost&, const TaskHost&) = default;
};

// The task record. Field order is the key order of the task file.
struct TaskInfo {
  std::string ID;
  std::string Src;
  TaskHost SrcHost;
  std::string Dst;
  TaskHost DstHost;
  std::string CacheDir;
  std::string Mode;
  std::string Status;  // One of task_status.
  int64_t Progress = 0;
  std::string Step;  // One of task_step.
  Time StartTime;
  Time EndTime;
  std::string Error;
  std::string LastLog;
  int64_t KnownSize = 0;  // Source size in bytes known before admission; 0 means unknown.

  friend bool operator==(const TaskInfo&, const TaskInfo&) = default;
};

// The task file text: indented JSON, two blanks per level, no newline after the closing brace,
// "known_size" left out when 0.
std::string EncodeTaskFile(const TaskInfo& task);
// Reads a task file's text; keys match regardless of letter case, unknown keys are ignored.
Result<TaskInfo> DecodeTaskFile(std::string_view text);

}  // namespace kyr
