// A tiny program for the subprocess tests: starts children through Subprocess in ways that a
// test process cannot do to itself (dying, shutting down) and prints what happened.
//
//   subprocess_helper thread-child   start `sleep 1000` from a thread that then ends; print the
//                                    child's pid; stay alive until killed.
//   subprocess_helper kill-all       start two children that each start a grandchild; print
//                                    their pids; kill all groups; print each child's exit
//                                    description and the error of a start attempted afterwards.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "utils/subprocess.h"

namespace {

kyr::Subprocess StartOrDie(const std::vector<std::string>& argv) {
  kyr::SubprocessOptions options;
  options.argv = argv;
  kyr::Result<kyr::Subprocess> child = kyr::Subprocess::Start(options);
  if (!child.ok()) {
    std::fprintf(stderr, "start: %s\n", child.error().message().c_str());
    std::_Exit(2);
  }
  return std::move(child).value();
}

int ThreadChild() {
  pid_t pid = -1;
  std::thread([&pid] {
    kyr::Subprocess child = StartOrDie({"sleep", "1000"});
    pid = child.pid();
    // Leak the handle on purpose: the child must outlive this thread.
    new kyr::Subprocess(std::move(child));
  }).join();
  std::printf("%d\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}

int KillAll() {
  kyr::Subprocess a = StartOrDie({"bash", "-c", "sleep 1000 & wait"});
  kyr::Subprocess b = StartOrDie({"bash", "-c", "sleep 1000 & wait"});
  std::printf("%d %d\n", a.pid(), b.pid());
  std::fflush(stdout);
  ::usleep(100 * 1000);  // Let both shells start their grandchild.
  kyr::KillAllChildProcessGroups();
  for (kyr::Subprocess* child : {&a, &b}) {
    kyr::Result<kyr::ExitStatus> status = child->Wait();
    std::printf("%s\n", status.ok() ? status->Description().c_str() : "wait failed");
  }
  kyr::SubprocessOptions options;
  options.argv = {"true"};
  kyr::Result<kyr::Subprocess> late = kyr::Subprocess::Start(options);
  std::printf("%s\n", late.ok() ? "started" : late.error().message().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "thread-child") return ThreadChild();
  if (mode == "kill-all") return KillAll();
  std::fprintf(stderr, "usage: subprocess_helper thread-child|kill-all\n");
  return 2;
}
