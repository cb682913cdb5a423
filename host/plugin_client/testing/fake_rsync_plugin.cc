// A tiny plugin for tests of the serving frame: the real frame with a stand-in task service
// whose CreateTask prints on the program's own standard output or error, so that tests can
// watch captured output travel to the host.
//
// CreateTask with Src "stdout:N" or "stderr:N" writes N bytes ("0123456789" repeated, ending in
// a line feed) with one write call and answers the id "printed"; every other operation fails
// with "task not found".
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "plugin/serve.h"
#include "shared/grpc/rsync.h"
#include "utils/fs.h"

namespace {

class PrintingRsync final : public kyr::Rsync {
 public:
  kyr::Result<kyr::RsyncListTaskResponse> ListTask(const kyr::RsyncListTaskRequest&) override {
    return kyr::Error("task not found");
  }
  kyr::Result<kyr::RsyncCreateTaskResponse> CreateTask(
      const kyr::RsyncCreateTaskRequest& req) override {
    std::string_view src = req.Src;
    int fd = src.starts_with("stdout:")   ? STDOUT_FILENO
             : src.starts_with("stderr:") ? STDERR_FILENO
                                          : -1;
    size_t n = 0;
    if (fd < 0 || std::from_chars(src.data() + 7, src.data() + src.size(), n).ec != std::errc()) {
      return kyr::Error("task not found");
    }
    std::string text;
    while (text.size() + 1 < n) text += "0123456789";
    text.resize(n > 0 ? n - 1 : 0);
    if (n > 0) text += '\n';
    if (kyr::Status s = kyr::WriteAll(fd, text); !s.ok()) return s.error();
    return kyr::RsyncCreateTaskResponse{"printed"};
  }
  kyr::Result<kyr::RsyncTaskInfo> QueryTask(const kyr::RsyncQueryTaskRequest&) override {
    return kyr::Error("task not found");
  }
  kyr::Status CancelTask(const kyr::RsyncCancelTaskRequest&) override {
    return kyr::Error("task not found");
  }
  kyr::Status DeleteTask(const kyr::RsyncDeleteTaskRequest&) override {
    return kyr::Error("task not found");
  }
  kyr::Status RetryTask(const kyr::RsyncRetryTaskRequest&) override {
    return kyr::Error("task not found");
  }
};

}  // namespace

int main() {
  static PrintingRsync service;
  kyr::ServeConfig config;
  config.handshake = {1, "PLUGIN_MAGIC", KYR_PLUGIN_COOKIE};
  config.plugins = {
      {std::string(kyr::kRsyncPluginName), std::make_shared<kyr::RsyncPlugin>(&service)}};
  config.out_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  config.err_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  _exit(kyr::Serve(config));
}
