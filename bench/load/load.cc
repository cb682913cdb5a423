// Load on the real plugin through the host-side launcher: many concurrent callers issue a mix
// of list, query, create, cancel, retry and delete while two transfers run between the sshd
// test hosts and twenty tasks wait for a worker slot.
//
// Passes when no call fails for a reason other than the operations' own documented refusals
// (counted by text), no call stalls (a watchdog ends the program when no call completes for
// 30 seconds), and at the end the record of every task agrees with its task file. Prints calls
// per second and latency percentiles per operation.
//
// Needs root and the test hosts (scripts/test-hosts start).
// Usage: bench_load [--duration=SECONDS] [--callers=N] [--waiting=N]
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "host/api_server/api_server.h"
#include "host/harness/plugin_harness.h"
#include "host/harness/private_sshd.h"
#include "testutil/testutil.h"
#include "utils/flags.h"
#include "utils/fs.h"

namespace kyr::host {
namespace {

using Clock = std::chrono::steady_clock;

// The two transfers come from a slow host (a private sshd whose rsync sends at most this many
// KiB per second) and copy one file of 1 MiB of random bytes per half second of the run, so they
// last the whole run and report progress all along without filling the disk.
constexpr int kSlowHostKbps = 2048;
constexpr int kFilesPerSecond = 2;
constexpr auto kStallLimit = std::chrono::seconds(30);

enum Op { kList, kQuery, kCreate, kCancel, kRetry, kDelete, kOps };
constexpr const char* kOpNames[kOps] = {"list", "query", "create", "cancel", "retry", "delete"};
// Out of 100 calls.
constexpr int kOpWeights[kOps] = {25, 30, 10, 15, 10, 10};

// The refusals the operations document, with ids and figures replaced by placeholders.
const std::vector<std::string>& SpecifiedErrors() {
  static const std::vector<std::string> texts = {
      "task not found",
      "failed to cancel task: no running cancel function for task %s",
      "failed to delete task: task %s not found",
      "failed to delete task: cannot delete a running or pending task",
      "failed to retry task: task %s not found",
      "failed to retry task: only failed or cancelled tasks can be retried (current status: %s)",
      "failed to retry task: cannot retry task %s: task is currently running",
      "failed to retry task: task %s not found after update",
      "failed to retry task: 重试任务空间不足: 空间不足: 需要 %d 字节, 可用 %d 字节",
      "failed to create task: 空间不足: 需要 %d 字节, 可用 %d 字节",
  };
  return texts;
}

// An error text with the rpc prefix dropped and ids, status words and numbers as placeholders.
std::string Normalize(std::string text) {
  static const RE2 uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  static const RE2 status(R"(\(current status: [a-z]+\))");
  static const RE2 number("-?[0-9]+");
  const std::string prefix = "rpc error: code = Unknown desc = ";
  if (text.starts_with(prefix)) text.erase(0, prefix.size());
  RE2::GlobalReplace(&text, uuid, "%s");
  RE2::GlobalReplace(&text, status, "(current status: %s)");
  RE2::GlobalReplace(&text, number, "%d");
  return text;
}

struct Stats {
  std::vector<double> latency_ms[kOps];
  std::map<std::string, int64_t> errors;  // Normalized text -> count.
  void Merge(const Stats& other) {
    for (int op = 0; op < kOps; ++op) {
      latency_ms[op].insert(latency_ms[op].end(), other.latency_ms[op].begin(),
                            other.latency_ms[op].end());
    }
    for (const auto& [text, n] : other.errors) errors[text] += n;
  }
};

// The ids the callers work on: the tasks waiting at the start and those the callers created.
class IdPool {
 public:
  void Add(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  std::string Pick(std::mt19937& random) {
    std::lock_guard lock(mu_);
    if (ids_.empty()) return "";
    return ids_[std::uniform_int_distribution<size_t>(0, ids_.size() - 1)(random)];
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;  // Guarded by mu_.
};

struct Settings {
  int duration_s = 60;
  int callers = 200;
  int waiting = 20;
};

class LoadRun {
 public:
  LoadRun(Settings settings, const testing::TestHosts& hosts) : s_(settings), hosts_(hosts) {}
  int Main();

 private:
  bool Setup();
  void Caller(unsigned seed, Stats& stats);
  void Call(Op op, std::mt19937& random, Stats& stats);
  bool Quiesce();
  bool RecordsAgreeWithFiles();
  RsyncCreateTaskRequest Copy(const std::string& tree, const testing::TestHost& src) const {
    return {src_root_ + "/" + tree + "/", PasswordLogin(kSrcHostId, src), dst_root_ + "/" + tree,
            PasswordLogin(kDstHostId, hosts_.dst), "copy"};
  }
  void MakeRandomTree(const std::string& dir, int files);

  const Settings s_;
  const testing::TestHosts& hosts_;
  testing::TempDir work_, sockets_, sshd_dir_;
  std::string src_root_, dst_root_;
  std::unique_ptr<PrivateSshd> slow_host_;
  std::unique_ptr<HostApiServer> api_;
  std::unique_ptr<RunningPlugin> plugin_;
  std::vector<std::string> transfers_;
  IdPool pool_;
  std::atomic<bool> stop_ = false;
  std::atomic<int64_t> completed_ = 0;
};

// Every file has bytes of its own: rsync compresses with a window that spans files, so copies
// of one file would cost next to nothing to send and the transfers would end early.
void LoadRun::MakeRandomTree(const std::string& dir, int files) {
  std::mt19937_64 random(42);
  std::string data(1 << 20, '\0');
  (void)MkdirAll(dir + "/d", 0755);
  for (int i = 0; i < files; ++i) {
    for (size_t at = 0; at < data.size(); at += sizeof(uint64_t)) {
      const uint64_t word = random();
      std::memcpy(&data[at], &word, sizeof word);
    }
    testing::WriteTextFile(fmt::format("{}/d/f{:05d}", dir, i), data);
  }
}

bool LoadRun::Setup() {
  auto sshd = PrivateSshd::Start(sshd_dir_.path(), kSlowHostKbps);
  if (!sshd.ok()) {
    fmt::print(stderr, "slow host: {}\n", sshd.error().message());
    return false;
  }
  slow_host_ = std::move(sshd).value();
  auto api = StartHostApi(work_.path());
  if (!api.ok()) return false;
  api_ = std::move(api).value();
  // The size probe answers at once with a small size, as a host's du would.
  api_->SetReply("/commands", CannedReply{200, "application/json",
                                          R"({"code":0,"message":"ok","data":{"host_id":2,)"
                                          R"("result":"1048576\t/src"}})"});
  std::tie(src_root_, dst_root_) = testing::HostDirsFor(hosts_, work_.path());
  if (!MkdirAll(src_root_ + "/small", 0755).ok()) return false;
  testing::WriteTextFile(src_root_ + "/small/a.txt", "alpha\n");
  // Twice what the run needs: set-up and wind-down take their time too.
  MakeRandomTree(src_root_ + "/large", 2 * s_.duration_s * kFilesPerSecond + 60);
  auto plugin = RunningPlugin::Launch({work_.Join("config"), sockets_.path(), {}});
  if (!plugin.ok()) {
    fmt::print(stderr, "launch: {}\n", plugin.error().message());
    return false;
  }
  plugin_ = std::move(plugin).value();
  for (int i = 0; i < 2; ++i) {
    RsyncCreateTaskRequest request = Copy("large", slow_host_->As(hosts_.src));
    request.Dst += std::to_string(i);
    Result<RsyncCreateTaskResponse> created = plugin_->rsync().CreateTask(request);
    if (!created.ok()) return false;
    transfers_.push_back(created->ID);
    RsyncTaskInfo t = WaitForTask(plugin_->rsync(), created->ID,
                                  [](const RsyncTaskInfo& v) { return v.Progress > 1; });
    if (t.Status != "running") return false;
  }
  for (int i = 0; i < s_.waiting; ++i) {
    Result<RsyncCreateTaskResponse> created =
        plugin_->rsync().CreateTask(Copy("small", hosts_.src));
    if (!created.ok()) return false;
    pool_.Add(created->ID);
  }
  return true;
}

void LoadRun::Call(Op op, std::mt19937& random, Stats& stats) {
  Rsync& rsync = plugin_->rsync();
  const std::string id = pool_.Pick(random);
  const auto start = Clock::now();
  Status status;
  switch (op) {
    case kList: {
      const int64_t page = std::uniform_int_distribution<int64_t>(1, 5)(random);
      Result<RsyncListTaskResponse> r = rsync.ListTask({page, 50});
      if (!r.ok()) status = r.error();
      break;
    }
    case kQuery: {
      // Now and then one of the running transfers.
      const bool transfer = std::uniform_int_distribution<int>(0, 9)(random) == 0;
      Result<RsyncTaskInfo> r = rsync.QueryTask({transfer ? transfers_[random() % 2] : id});
      if (!r.ok()) status = r.error();
      break;
    }
    case kCreate: {
      Result<RsyncCreateTaskResponse> r = rsync.CreateTask(Copy("small", hosts_.src));
      if (r.ok()) pool_.Add(r->ID);
      if (!r.ok()) status = r.error();
      break;
    }
    case kCancel:
      status = rsync.CancelTask({id});
      break;
    case kRetry:
      status = rsync.RetryTask({id});
      break;
    case kDelete:
      status = rsync.DeleteTask({id});
      break;
    case kOps:
      break;
  }
  stats.latency_ms[op].push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  if (!status.ok()) ++stats.errors[Normalize(status.error().message())];
  ++completed_;
}

void LoadRun::Caller(unsigned seed, Stats& stats) {
  std::mt19937 random(seed);
  std::discrete_distribution<int> pick(std::begin(kOpWeights), std::end(kOpWeights));
  while (!stop_) Call(static_cast<Op>(pick(random)), random, stats);
}

// Cancels the waiting tasks, then the transfers, and waits until no run changes a record any
// more: the runs of the waiting tasks give up when their turn comes.
bool LoadRun::Quiesce() {
  Rsync& rsync = plugin_->rsync();
  Result<RsyncListTaskResponse> all = rsync.ListTask({1, 1 << 30});
  if (!all.ok()) return false;
  for (const RsyncTaskInfo& t : all->Tasks) {
    if (t.Status == "pending") (void)rsync.CancelTask({t.ID});
  }
  bool ended = true;
  for (const std::string& id : transfers_) {
    Result<RsyncTaskInfo> before = rsync.QueryTask({id});
    if (!before.ok() || before->Status != "running") {
      fmt::print("transfer {} stopped running: {}\n", id,
                 before.ok() ? before->Status + " " + before->Error : before.error().message());
      ended = false;
      continue;
    }
    (void)rsync.CancelTask({id});
    RsyncTaskInfo t = WaitForTask(
        rsync, id, [](const RsyncTaskInfo& v) { return v.Error.starts_with("cancelled during"); });
    ended = ended && t.Status == "cancelled";
  }
  return ended;
}

// Every record agrees with its task file, and every task file belongs to a record.
bool LoadRun::RecordsAgreeWithFiles() {
  std::map<std::string, Result<TaskInfo>> files = ReadTaskFiles(work_.Join("work/data/rsync"));
  Result<RsyncListTaskResponse> all = plugin_->rsync().ListTask({1, 1 << 30});
  if (!all.ok()) return false;
  size_t disagreeing = 0;
  for (const RsyncTaskInfo& view : all->Tasks) {
    auto it = files.find("task-" + view.ID + ".json");
    const bool agrees = it != files.end() && it->second.ok() && it->second->Status == view.Status &&
                        it->second->Step == view.Step && it->second->Progress == view.Progress &&
                        it->second->Error == view.Error && it->second->LastLog == view.LastLog;
    if (!agrees && ++disagreeing <= 5) {
      fmt::print("record {} ({} {} {} {}) disagrees with its file", view.ID, view.Status, view.Step,
                 view.Progress, view.LastLog);
      if (it != files.end() && it->second.ok()) {
        fmt::print(" ({} {} {} {})", it->second->Status, it->second->Step, it->second->Progress,
                   it->second->LastLog);
      }
      fmt::print("\n");
    }
    if (it != files.end()) files.erase(it);
  }
  for (const auto& [name, task] : files) fmt::print("task file {} has no record\n", name);
  fmt::print("records: {} tasks, {} disagree with their files, {} files without a record\n",
             all->Tasks.size(), disagreeing, files.size());
  return disagreeing == 0 && files.empty();
}

int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

void PrintStats(Stats& stats, double seconds) {
  fmt::print("{:<8}{:>9}{:>10}{:>9}{:>9}{:>9}{:>9}\n", "op", "calls", "calls/s", "p50 ms", "p90 ms",
             "p99 ms", "max ms");
  std::vector<double> all;
  auto row = [&](const char* name, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    fmt::print("{:<8}{:>9}{:>10.0f}{:>9.2f}{:>9.2f}{:>9.2f}{:>9.2f}\n", name, v.size(),
               v.size() / seconds, Percentile(v, 0.5), Percentile(v, 0.9), Percentile(v, 0.99),
               v.empty() ? 0 : v.back());
  };
  for (int op = 0; op < kOps; ++op) {
    row(kOpNames[op], stats.latency_ms[op]);
    all.insert(all.end(), stats.latency_ms[op].begin(), stats.latency_ms[op].end());
  }
  row("all", all);
}

int LoadRun::Main() {
  if (!Setup()) {
    fmt::print(stderr, "set-up failed\n");
    return 1;
  }
  fmt::print("load: {} callers for {} s; 2 transfers running, {} tasks waiting\n", s_.callers,
             s_.duration_s, s_.waiting);
  std::vector<Stats> stats(s_.callers);
  std::vector<std::thread> callers;
  for (int i = 0; i < s_.callers; ++i) callers.emplace_back([&, i] { Caller(1000 + i, stats[i]); });
  // The watchdog: calls keep completing, or the program ends with a failure.
  const auto start = Clock::now();
  int64_t seen = 0;
  auto last_progress = start;
  while (Clock::now() - start < std::chrono::seconds(s_.duration_s)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (completed_ != seen) {
      seen = completed_;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > kStallLimit) {
      fmt::print("FAIL: no call completed for {} s\n", kStallLimit.count());
      std::fflush(stdout);
      std::_Exit(1);
    }
  }
  stop_ = true;
  for (std::thread& t : callers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Stats total;
  for (const Stats& s : stats) total.Merge(s);
  PrintStats(total, seconds);

  bool ok = true;
  fmt::print("errors by text:\n");
  const auto& specified = SpecifiedErrors();
  for (const auto& [text, n] : total.errors) {
    const bool known = std::find(specified.begin(), specified.end(), text) != specified.end();
    fmt::print("  {:>8}  {}{}\n", n, known ? "" : "UNEXPECTED: ", text);
    ok = ok && known;
  }
  fmt::print("plugin threads at the end of the load: {}\n", ThreadCount(plugin_->pid()));
  ok = Quiesce() && RecordsAgreeWithFiles() && ok;
  const bool stopped = plugin_->client().Stop().ok();
  (void)RemoveAll(src_root_);
  (void)RemoveAll(dst_root_);
  fmt::print("{}\n", ok && stopped ? "PASS" : "FAIL");
  return ok && stopped ? 0 : 1;
}

bool ParseSettings(int argc, char** argv, Settings& s) {
  std::string duration = "60", callers = "200", waiting = "20";
  FlagSet flags(argv[0]);
  flags.String("duration", &duration, "seconds of load");
  flags.String("callers", &callers, "concurrent callers");
  flags.String("waiting", &waiting, "tasks waiting for a slot at the start");
  if (flags.Parse(std::vector<std::string>(argv + 1, argv + argc)) != FlagSet::Outcome::kOk) {
    fmt::print(stderr, "{}\n{}", flags.error(), flags.Usage());
    return false;
  }
  s.duration_s = std::stoi(duration);
  s.callers = std::stoi(callers);
  s.waiting = std::stoi(waiting);
  return s.duration_s > 0 && s.callers > 0 && s.waiting >= 0;
}

}  // namespace
}  // namespace kyr::host

int main(int argc, char** argv) {
  kyr::host::Settings settings;
  if (!kyr::host::ParseSettings(argc, argv, settings)) return 2;
  kyr::host::LoadRun run(settings, kyr::testing::RequireTestHosts());
  return run.Main();
}
