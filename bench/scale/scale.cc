// The real plugin with many stored tasks: the time from starting the program to its handshake
// line (every task file is loaded before it), and the latency of listing one page of 50.
//
// Targets: under 1 second to the handshake line; a page under 5 milliseconds at the median.
// Usage: bench_scale [--tasks=N] [--rounds=N] [--pages=N]
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "host/harness/plugin_harness.h"
#include "testutil/testutil.h"
#include "utils/flags.h"
#include "utils/fs.h"
#include "utils/subprocess.h"

namespace kyr::host {
namespace {

using Clock = std::chrono::steady_clock;

// Both targets are compared against medians only; the p90 and max figures are printed for
// information.
constexpr double kHandshakeTargetMs = 1000;
constexpr double kPageTargetMs = 5;
// The page size also sets the number of the last page in Main, so changing it moves which pages
// are listed.
constexpr int64_t kPageSize = 50;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A finished task as the plugin would have saved it.
TaskInfo StoredTask(int i, std::mt19937& random) {
  // Statuses cycle with i % 3, so the stored tasks split evenly across the three end states; for
  // example, i = 4 gives "failed".
  static const char* const kEnds[] = {"success", "failed", "cancelled"};
  TaskInfo t;
  // The last group is i in hex, so ids stay distinct whatever the random first group draws; i =
  // 255 ends in 0000000000ff.
  t.ID = fmt::format("{:08x}-0000-4000-8000-{:012x}", random(), i);
  t.Src = fmt::format("/data/projects/p{}/", i);
  t.SrcHost = {2, "10.0.0.2", 22, "deploy", "privateKey", "/w/data/rsync/keys/10.0.0.2", ""};
  t.Dst = fmt::format("/backup/projects/p{}", i);
  t.DstHost = {3, "10.0.0.3", 22, "backup", "password", "", "secret"};
  t.CacheDir = "/w/data/rsync/tmp/center_" + t.ID;
  t.Mode = "copy";
  t.Status = kEnds[i % 3];
  // Successful tasks get progress 100 and step "none"; failed and cancelled ones stop at 37 in the
  // first step.
  t.Progress = t.Status == "success" ? 100 : 37;
  t.Step = t.Status == "success" ? "none" : "src_to_center";
  t.StartTime = Time::FromUnixLocal(1700000000 + i, 0);
  // Each task's end time is its start time plus 600 seconds.
  t.EndTime = Time::FromUnixLocal(1700000600 + i, 0);
  t.Error = t.Status == "failed" ? "step1 error: exit status 23" : "";
  t.LastLog = t.Status == "success" ? "task completed successfully" : "[进度: 74%] 1,234,567";
  t.KnownSize = 1 << 20;
  return t;
}

// Milliseconds from starting the plugin to its first line on standard output; the plugin is
// killed afterwards.
Result<double> TimeToHandshake(const std::string& config, const std::string& sockets) {
  SubprocessOptions o;
  o.argv = {PluginProgram(), "--config", config};
  o.env = {{"PLUGIN_MAGIC", std::string(PluginCookie())},
           {"PLUGIN_PROTOCOL_VERSIONS", "1"},
           {"PLUGIN_MIN_PORT", "10000"},
           {"PLUGIN_MAX_PORT", "25000"},
           {"PLUGIN_UNIX_SOCKET_DIR", sockets}};
  o.stdout_to = Redirect::ToPipe();
  o.stderr_to = Redirect::Null();
  // The clock starts before the process is created, so spawning the program counts toward the
  // figure.
  const auto start = Clock::now();
  Result<Subprocess> started = Subprocess::Start(o);
  if (!started.ok()) return started.error();
  Subprocess child = std::move(started).value();
  std::string line;
  char c;
  // Reads one byte at a time until a newline arrives. Each poll waits up to 60 s, so a silent
  // plugin ends the loop after a minute, and a closed pipe ends it at once when read returns 0.
  pollfd p{child.stdout_pipe().get(), POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) == 1 &&
         ::read(p.fd, &c, 1) == 1) {
    line += c;
  }
  // The time is taken before Kill and Wait, so tearing the child down is not counted.
  const double ms = Ms(Clock::now() - start);
  child.Kill();
  (void)child.Wait();
  // Without a newline, the plugin closed its output or timed out before the handshake, and the
  // measured time is discarded.
  if (line.find('\n') == std::string::npos) return Error("no handshake line");
  return ms;
}

struct Figures {
  double p50, p90, max;
};
// v is taken by value, so sorting leaves the caller's vector as it was. With 5 rounds, the median
// is element 2 and p90 is element 4 of the sorted copy.
Figures Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

int Main(int tasks, int rounds, int pages) {
  testing::TempDir work, sockets;
  // The files go under the work directory that WriteConfig below hands the plugin, at
  // work/data/rsync.
  const std::string task_dir = work.Join("work/data/rsync");
  if (!MkdirAll(task_dir, 0755).ok()) return 1;
  std::mt19937 random(7);
  for (int i = 0; i < tasks; ++i) {
    TaskInfo t = StoredTask(i, random);
    // Each file is written synced with mode 0600, so all of them are on disk before the first
    // start-up is timed.
    if (!WriteFileSynced(task_dir + "/task-" + t.ID + ".json", EncodeTaskFile(t), 0600).ok()) {
      return 1;
    }
  }
  // The host API is never called here.
  WriteConfig(work.Join("config"), "http://127.0.0.1:1", work.Join("work"));
  fmt::print("scale: {} stored tasks\n", tasks);

  std::vector<double> startup;
  for (int r = 0; r < rounds; ++r) {
    Result<double> ms = TimeToHandshake(work.Join("config"), sockets.path());
    if (!ms.ok()) {
      fmt::print(stderr, "start-up: {}\n", ms.error().message());
      return 1;
    }
    startup.push_back(*ms);
  }
  const Figures up = Summarize(startup);
  fmt::print(
      "start-up to handshake line ({} runs): median {:.1f} ms, max {:.1f} ms "
      "(target < {:.0f} ms)\n",
      rounds, up.p50, up.max, kHandshakeTargetMs);

  auto plugin = RunningPlugin::Launch({work.Join("config"), sockets.path(), {}});
  if (!plugin.ok()) return 1;
  Rsync& rsync = (*plugin)->rsync();
  // Rounds up: 10,000 tasks give 200 pages, and 10,001 give 201.
  const int64_t last_page = (tasks + kPageSize - 1) / kPageSize;
  bool complete = true;
  std::vector<double> page_ms;
  for (int i = 0; i < pages; ++i) {
    // Calls cycle through first, middle and last page; with 10,000 tasks, i = 0, 1, 2 list pages
    // 1, 100 and 200.
    const int64_t page = i % 3 == 0 ? 1 : i % 3 == 1 ? last_page / 2 : last_page;
    const auto start = Clock::now();
    Result<RsyncListTaskResponse> r = rsync.ListTask({page, kPageSize});
    page_ms.push_back(Ms(Clock::now() - start));
    // A failed call, a wrong total or an empty page marks the run incomplete, but its latency is
    // still recorded.
    complete = complete && r.ok() && r->Total == tasks && !r->Tasks.empty();
  }
  const Figures list = Summarize(page_ms);
  fmt::print(
      "list one page of {} ({} calls over first, middle, last page): median {:.2f} ms, "
      "p90 {:.2f} ms, max {:.2f} ms (target median < {:.0f} ms)\n",
      kPageSize, pages, list.p50, list.p90, list.max, kPageTargetMs);
  (void)(*plugin)->client().Stop();
  const bool met = complete && up.p50 < kHandshakeTargetMs && list.p50 < kPageTargetMs;
  fmt::print("{}\n", !complete ? "FAIL: pages incomplete" : met ? "targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace
}  // namespace kyr::host

int main(int argc, char** argv) {
  // Defaults are 10,000 stored tasks, 5 measured start-ups and 300 list calls.
  std::string tasks = "10000", rounds = "5", pages = "300";
  kyr::FlagSet flags(argv[0]);
  flags.String("tasks", &tasks, "stored task files");
  flags.String("rounds", &rounds, "start-ups measured");
  flags.String("pages", &pages, "list calls measured");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc)) != kyr::FlagSet::Outcome::kOk) {
    fmt::print(stderr, "{}\n{}", flags.error(), flags.Usage());
    return 2;
  }
  return kyr::host::Main(std::stoi(tasks), std::stoi(rounds), std::stoi(pages));
}
