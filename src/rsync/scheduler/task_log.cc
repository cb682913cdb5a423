/*
 * Opens a per-task log file that each run appends to, and formats time-stamped lines for it. Open
 * creates the task directory first, then opens task.log with O_APPEND so new writes land after
 * earlier runs' lines. Append hands the text to WriteAll and Sync forces the data down with
 * fdatasync. The destructor closes the descriptor.
 */
#include "rsync/scheduler/task_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {

Result<std::unique_ptr<TaskLogFile>> TaskLogFile::Open(const std::string& logs_dir,
                                                       const std::string& id) {
  const std::string dir = JoinPath({logs_dir, id});
  if (Status s = MkdirAll(dir, 0755); !s.ok()) {
    return Error("创建任务日志目录失败: " + s.error().message());
  }
  std::string path = JoinPath({dir, "task.log"});
  // O_CLOEXEC keeps this descriptor from being inherited by child processes started through exec.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return Error("打开日志文件失败: " + Error::FromErrno("open " + path, errno).message());
  }
  return std::unique_ptr<TaskLogFile>(new TaskLogFile(fd, std::move(path)));
}

TaskLogFile::~TaskLogFile() { ::close(fd_); }

Status TaskLogFile::Append(std::string_view text) { return WriteAll(fd_, text, "write " + path_); }

Status TaskLogFile::Sync() {
  if (::fdatasync(fd_) != 0) return Error::FromErrno("sync " + path_, errno);
  return {};
}

void AppendTaskLogLine(std::string& out, const Time& t, std::string_view message,
                       std::string_view prefix) {
  out += '[';
  out += FormatLogTimestamp(t);
  out += "] ";
  out += prefix;
  out += message;
  out += '\n';
}

}  // namespace kyr
