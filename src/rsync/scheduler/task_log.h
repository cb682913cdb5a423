// The plain-text task log of one task: <logs dir>/<id>/task.log, one time-stamped line per
// event, appended to by every run of the task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace kyr {

// An open task log file. Not thread-safe: one RunRecorder writes it.
class TaskLogFile {
 public:
  // Creates <logs_dir>/<id> (mode 0755) and opens task.log in it for appending (created with
  // mode 0644). Errors: "创建任务日志目录失败: %v", "打开日志文件失败: %v".
  static Result<std::unique_ptr<TaskLogFile>> Open(const std::string& logs_dir,
                                                   const std::string& id);
  ~TaskLogFile();

  TaskLogFile(const TaskLogFile&) = delete;
  TaskLogFile& operator=(const TaskLogFile&) = delete;

  // Writes text (whole lines) with one write call.
  Status Append(std::string_view text);
  // Flushes what was written to disk.
  Status Sync();

  const std::string& path() const { return path_; }

 private:
  TaskLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  const int fd_;
  const std::string path_;
};

// Appends "[2025-03-01 14:05:09.042] <prefix><message>\n": local time, milliseconds truncated,
// the message unchanged (embedded line breaks included).
void AppendTaskLogLine(std::string& out, const Time& t, std::string_view message,
                       std::string_view prefix = {});

}  // namespace kyr
