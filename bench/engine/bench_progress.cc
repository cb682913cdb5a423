// Lines per second through a step's progress path: the progress callback of a run, with the
// real task store and task log on disk, fed by two threads as rsync's two output readers do.
//
// Usage: bench_engine_progress [lines per reader (default 1000000)] [dir (default $TMPDIR)]
// Target: at least 200,000 lines per second.
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "rsync/scheduler/run_recorder.h"
#include "rsync/task/store.h"
#include "utils/fs.h"

namespace {

constexpr double kTargetLinesPerSecond = 200000;

// Lines shaped like rsync's: mostly file lines, a progress line every tenth.
std::vector<std::string> SampleLines(const char* stream) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    if (i % 10 == 0) {
      lines.push_back(
          fmt::format("    {},048,576  {}%   10.00MB/s    0:00:05 (xfr#{}, to-chk=9/99)", i, i, i));
    } else {
      lines.push_back(
          fmt::format("传输文件: {}/dir{}/some/longer/path/file-{:05d}.dat", stream, i % 7, i));
    }
  }
  return lines;
}

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kyr-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kyr;
  const long per_reader = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = argc > 2 ? argv[2] : MakeTempDir();

  TaskStore store(dir + "/tasks");
  TaskInfo task;
  task.ID = "bench";
  task.Status = "running";
  task.Step = "src_to_center";
  task.Progress = 1;
  store.Add(task);
  Result<std::unique_ptr<TaskLogFile>> log = TaskLogFile::Open(dir + "/logs", task.ID);
  if (!log.ok()) {
    fmt::print(stderr, "{}\n", log.error().message());
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  {
    RunRecorder recorder(store, task.ID, std::move(log).value(), RealClock(), {});
    recorder.BeginStep(1, 1);
    std::vector<std::thread> readers;
    for (const char* stream : {"out", "err"}) {
      readers.emplace_back([&, stream] {
        const std::vector<std::string> lines = SampleLines(stream);
        for (long i = 0; i < per_reader; ++i) {
          const std::string& line = lines[static_cast<size_t>(i) % lines.size()];
          recorder.OnProgress(i % 10 == 0 ? (i / 10) % 101 : -1, line);
        }
      });
    }
    for (std::thread& t : readers) t.join();
    // The step ends: everything written and flushed, the record saved.
    recorder.Settle();
    store.Update(task.ID, [](TaskInfo& t) { t.Progress = 50; });
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const double lines = 2.0 * static_cast<double>(per_reader);
  const double rate = lines / seconds;
  Result<std::string> text = ReadFile(dir + "/logs/bench/task.log");
  fmt::print("progress path: {:.0f} lines in {:.3f} s = {:.0f} lines/s (target >= {:.0f}): {}\n",
             lines, seconds, rate, kTargetLinesPerSecond,
             rate >= kTargetLinesPerSecond ? "met" : "NOT met");
  fmt::print("task log: {} bytes\n", text.ok() ? text->size() : 0);
  if (argc <= 2) (void)RemoveAll(dir);
  return rate >= kTargetLinesPerSecond ? 0 : 1;
}
