// One task end to end (admission to success) moving a 20,000-file tree between the test hosts,
// beside the two bare rsync commands of its steps run directly by bash. The ssh "mkdir -p" that
// every push runs first is timed too, to show what the engine itself adds.
//
// Needs the test hosts (scripts/test-hosts start). Usage: bench_engine_end_to_end [files]
// Target: the task takes at most 1.10 times the sum of the two bare commands.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include "rsync/synclib/synclib.h"
#include "rsync/transport/command.h"
#include "rsync/transport/rsync_transport.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/fs.h"

namespace {

using kyr::testing::TestHost;
using Clock = std::chrono::steady_clock;

constexpr double kTargetRatio = 1.10;
constexpr int kRounds = 3;

kyr::TaskHost KeyLogin(const TestHost& h) {
  return {1, h.host, h.port, h.key_user, "privateKey", h.key_path, ""};
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// files files of 1 KiB of random bytes, 1,000 to a directory, readable by every account.
void MakeTree(const std::string& root, int files) {
  std::mt19937_64 random(42);
  std::string data(1024, '\0');
  for (int i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:02d}", root, i / 1000);
    if (i % 1000 == 0 && !kyr::MkdirAll(dir, 0755).ok()) std::abort();
    for (char& c : data) c = static_cast<char>(random());
    kyr::testing::WriteTextFile(fmt::format("{}/f{:05d}.bin", dir, i), data);
  }
}

// Runs a command line the way the runner does (bash -c), draining its output.
double TimeBare(const kyr::RsyncCommand& cmd) {
  kyr::testing::ProcessOptions opts;
  opts.timeout = std::chrono::minutes(30);
  if (!cmd.password.empty()) opts.env["SSHPASS"] = cmd.password;
  const auto start = Clock::now();
  kyr::testing::ProcessResult r = kyr::testing::RunProcess({"bash", "-c", cmd.command}, opts);
  const double s = Seconds(start);
  if (r.exit_code != 0) throw std::runtime_error("bare rsync failed: " + r.err);
  return s;
}

double TimeEngine(const std::string& work, const TestHost& src, const std::string& tree,
                  const TestHost& dst, const std::string& out, int64_t size) {
  kyr::SyncLib lib(work + "/data/rsync", 2, work + "/data/rsync/tmp");
  const auto start = Clock::now();
  kyr::Result<std::string> id =
      lib.CreateTaskWithKnownSize(KeyLogin(src), tree, KeyLogin(dst), out, "", size);
  if (!id.ok()) throw std::runtime_error(id.error().message());
  for (;;) {
    const kyr::TaskInfo t = *lib.QueryTask(*id);
    if (t.Status == "success") break;
    if (t.Status == "failed" || t.Status == "cancelled") throw std::runtime_error(t.Error);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) try {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const kyr::testing::TestHosts& hosts = kyr::testing::RequireTestHosts();
  const std::string base = fmt::format("{}/bench-e2e-{}", hosts.src.data_dir, ::getpid());
  // Destinations are created by the transfers themselves, as the test accounts.
  auto out = [&](const char* kind, int round) {
    return fmt::format("{}/bench-e2e-{}-{}-{}", hosts.dst.data_dir, ::getpid(), kind, round);
  };
  const std::string tree = base + "/tree";
  MakeTree(tree, files);
  kyr::testing::TempDir work;
  const std::string remote_tree = fmt::format("{}@{}:{}", hosts.src.key_user, hosts.src.host, tree);

  // Alternating rounds, so that neither side runs only on a cold cache; the best of each counts.
  double best_bare = 1e9, best_engine = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    const std::string cache = fmt::format("{}/bare-cache-{}", work.path(), round);
    (void)kyr::MkdirAll(cache, 0755);
    const double pull =
        TimeBare(kyr::buildRsyncCommand(remote_tree, cache, "", KeyLogin(hosts.src)));
    const std::string bare_out =
        fmt::format("{}@{}:{}", hosts.dst.key_user, hosts.dst.host, out("bare", round));
    const double mkdir =
        TimeBare(kyr::buildCreateDirectoryCommand(out("mkdir", round), KeyLogin(hosts.dst)));
    const double push =
        TimeBare(kyr::buildRsyncCommand(cache + "/tree/", bare_out, "", KeyLogin(hosts.dst)));
    const double engine = TimeEngine(fmt::format("{}/engine-{}", work.path(), round), hosts.src,
                                     tree, hosts.dst, out("task", round), int64_t{files} * 1024);
    fmt::print(
        "round {}: bare pull {:.2f} s + bare push {:.2f} s = {:.2f} s; task {:.2f} s; "
        "ratio {:.3f} (remote mkdir {:.2f} s; engine beyond the three commands {:+.2f} s)\n",
        round + 1, pull, push, pull + push, engine, engine / (pull + push), mkdir,
        engine - pull - push - mkdir);
    best_bare = std::min(best_bare, pull + push);
    best_engine = std::min(best_engine, engine);
  }
  const double ratio = best_engine / best_bare;
  fmt::print(
      "{} files: best task {:.2f} s vs best bare sum {:.2f} s: ratio {:.3f} "
      "(target <= {:.2f}): {}\n",
      files, best_engine, best_bare, ratio, kTargetRatio,
      ratio <= kTargetRatio ? "met" : "NOT met");
  (void)kyr::RemoveAll(base);
  for (int round = 0; round < kRounds; ++round) {
    (void)kyr::RemoveAll(out("bare", round));
    (void)kyr::RemoveAll(out("task", round));
    (void)kyr::RemoveAll(out("mkdir", round));
  }
  return ratio <= kTargetRatio ? 0 : 1;
} catch (const std::exception& e) {
  fmt::print(stderr, "bench_engine_end_to_end: {}\n", e.what());
  return 2;
}
