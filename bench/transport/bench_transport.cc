// Measures what the runner adds to rsync's own time: pulls of a 20,000-file tree (1 KiB each)
// and of one 1 GiB file from the source test host, each through RsyncTransport::SyncFromRemote
// with a counting callback and as the very same command run directly, once with its output
// sent to /dev/null and once into pipes that a plain thread drains. Rounds alternate between
// the three; the medians are compared.
//
// Usage: scripts/test-hosts start; build/bin/bench_transport [rounds]   (default 3)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "rsync/transport/command.h"
#include "rsync/transport/rsync_transport.h"
#include "testutil/test_hosts.h"
#include "utils/fs.h"
#include "utils/subprocess.h"

namespace {

using Clock = std::chrono::steady_clock;

// The file is written in whole blocks, so its size is rounded up to a block multiple: 1,500,000
// bytes gives 1 MiB blocks and a 2 MiB file.
void WriteRandom(const std::string& path, size_t size, std::mt19937_64& rng) {
  std::ofstream f(path, std::ios::binary);
  // A block holds size/8 words, capped at 1<<17 words (1 MiB). A 1 KiB file is one 1024-byte
  // write, and 1 GiB is 1024 writes of 1 MiB.
  std::vector<uint64_t> block(std::min<size_t>(size / 8, 1 << 17));
  for (size_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) v = rng();
    f.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
  }
}

void MakeTree(const std::string& root) {
  // The fixed seed gives the tree the same contents on every run: 100 directories of 200 files
  // each makes 20,000 files.
  std::mt19937_64 rng(1);
  for (int d = 0; d < 100; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    (void)kyr::MkdirAll(dir, 0755);
    for (int f = 0; f < 200; ++f) WriteRandom(dir + "/f" + std::to_string(f), 1024, rng);
  }
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Returns at end of file, which comes once every process holding the write end has closed it, or
// on a read error.
void Drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// The command run directly: output to /dev/null, or into pipes drained without parsing.
double RunDirect(const std::string& command, bool drained) {
  kyr::SubprocessOptions options;
  // The command is a shell command line, so it goes to bash -c.
  options.argv = {"bash", "-c", command};
  options.env["SHELL"] = "/bin/bash";
  options.stdout_to = drained ? kyr::Redirect::ToPipe() : kyr::Redirect::Null();
  options.stderr_to = drained ? kyr::Redirect::ToPipe() : kyr::Redirect::Null();
  // The clock starts before Start, so process launch counts here as it does in the transport's
  // timing.
  auto start = Clock::now();
  kyr::Result<kyr::Subprocess> child = kyr::Subprocess::Start(options);
  if (!child.ok()) {
    std::fprintf(stderr, "cannot start: %s\n", child.error().message().c_str());
    std::exit(1);
  }
  if (drained) {
    // Standard error is drained on its own thread while standard output is drained here, so
    // neither pipe can fill up and block the child while the other is being read.
    std::thread errors(Drain, child.value().stderr_pipe().get());
    Drain(child.value().stdout_pipe().get());
    errors.join();
  }
  // Wait comes only after both pipes reached end of file. A failed run ends the benchmark with
  // status 1.
  kyr::Result<kyr::ExitStatus> status = child.value().Wait();
  if (!status.ok() || !status->success()) {
    std::fprintf(stderr, "direct run failed: %s\n", command.c_str());
    std::exit(1);
  }
  return Seconds(start);
}

double RunTransport(const kyr::TaskHost& host, const std::string& remote, const std::string& local,
                    std::atomic<int64_t>* reports) {
  kyr::RsyncTransport transport;
  auto start = Clock::now();
  kyr::Status s = transport.SyncFromRemote(
      {}, host, remote, local, "copy",
      [reports](int64_t, std::string_view) { reports->fetch_add(1, std::memory_order_relaxed); });
  if (!s.ok()) {
    std::fprintf(stderr, "transport run failed: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return Seconds(start);
}

// v is taken by copy, so sorting does not reorder the caller's timings. With an even count the
// upper middle value is taken, e.g. index 2 of 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Compare(const char* name, const kyr::TaskHost& host, const std::string& remote,
             const std::string& scratch, int rounds) {
  const std::string local = scratch + "/copy";
  // The source is user@host:remote, the same source, destination and mode that RunTransport
  // passes.
  const std::string command =
      kyr::buildRsyncCommand(host.User + "@" + host.Host + ":" + remote, local, "copy", host)
          .command;
  std::vector<double> null_output, drained, runner;
  std::atomic<int64_t> reports{0};
  for (int i = 0; i < rounds; ++i) {
    (void)kyr::RemoveAll(local);
    null_output.push_back(RunDirect(command, false));
    (void)kyr::RemoveAll(local);
    drained.push_back(RunDirect(command, true));
    (void)kyr::RemoveAll(local);
    // The count is reset each round, so the printed count is the one from the last transport run.
    reports = 0;
    runner.push_back(RunTransport(host, remote, local, &reports));
  }
  (void)kyr::RemoveAll(local);
  double n = Median(null_output), d = Median(drained), r = Median(runner);
  std::printf("%s (%lld reports per run)\n", name, static_cast<long long>(reports.load()));
  std::printf("  rsync, output to /dev/null   %7.3f s\n", n);
  std::printf("  rsync, output drained        %7.3f s\n", d);
  std::printf("  rsync through the runner     %7.3f s   ratio %.3f to /dev/null, %.3f to drained\n",
              r, r / n, r / d);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric or negative argument gives 0 or less from atoi, and max raises it to 1.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const kyr::testing::TestHosts* hosts = nullptr;
  try {
    hosts = &kyr::testing::RequireTestHosts();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  kyr::TaskHost host;
  host.Host = hosts->src.host;
  host.Port = hosts->src.port;
  host.User = hosts->src.key_user;
  host.AuthMode = "privateKey";
  host.KeyPath = hosts->src.key_path;

  std::string data = hosts->src.data_dir + "/bench-transport-XXXXXX";
  std::string scratch = "/tmp/kyr-bench-transport-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so each string then holds the created path.
  if (::mkdtemp(data.data()) == nullptr || ::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::chmod(data.c_str(), 0755);  // The login account reads it.
  std::printf("preparing 20,000 files of 1 KiB and one 1 GiB file in %s\n", data.c_str());
  std::fflush(stdout);
  MakeTree(data + "/tree");
  (void)kyr::MkdirAll(data + "/big", 0755);
  std::mt19937_64 rng(2);
  // Seed 2 keeps the big file's contents distinct from the tree's seed 1.
  WriteRandom(data + "/big/big.bin", size_t{1} << 30, rng);
  std::printf("median of %d rounds each, rounds alternating\n", rounds);
  // The trailing slash makes rsync copy the directory's contents into local rather than the
  // directory itself.
  Compare("20,000 files x 1 KiB", host, data + "/tree/", scratch, rounds);
  Compare("1 file x 1 GiB", host, data + "/big/", scratch, rounds);
  (void)kyr::RemoveAll(data);
  (void)kyr::RemoveAll(scratch);
  return 0;
}
