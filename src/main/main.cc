// kyr-rsync: the rsync copy plugin. The host application starts it; see README.md.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Keep the streams the process received at start: the handshake line and the loggers write
  // there even after the program's own output is captured.
  kyr::StartupStreams streams{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3),
                              ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)};
  if (streams.out_fd < 0) streams.out_fd = STDOUT_FILENO;
  if (streams.err_fd < 0) streams.err_fd = STDERR_FILENO;
  int status = kyr::RunPlugin(args, streams);
  // Task runs and gRPC threads may still be going: leave without running destructors under
  // them. Every output was written straight to its descriptor, so nothing waits in a buffer.
  std::_Exit(status);
}
