// Throughput of multiplexed streams: a client session sends data on several streams at once to
// a server session over a Unix socket pair; the server reads and drops it.
//
// Usage: mux_throughput [streams (8)] [MiB per stream (64)]
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mux/session.h"

namespace {

using kyr::mux::Session;
using kyr::mux::Side;
using kyr::mux::Stream;

void Drain(std::unique_ptr<Stream> stream) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = stream->Read(buf);
    if (!n.ok() || *n == 0) return;
  }
}

void Send(Session& client, size_t bytes) {
  auto stream = client.Open();
  if (!stream.ok()) {
    std::fprintf(stderr, "open: %s\n", stream.error().message().c_str());
    std::exit(1);
  }
  const std::string block(128 * 1024, 'x');
  for (size_t sent = 0; sent < bytes; sent += block.size()) {
    if (!(*stream)->Write(block).ok()) std::exit(1);
  }
  (void)(*stream)->CloseWrite();
  // Wait for the server's FIN, which it sends after reading everything.
  char c;
  (void)(*stream)->Read({&c, 1});
}

}  // namespace

int main(int argc, char** argv) {
  int streams = argc > 1 ? std::atoi(argv[1]) : 8;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
  int fds[2];
  if (streams < 1 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 2;
  auto client = Session::Create(Side::kClient, fds[0]);
  auto server = Session::Create(Side::kServer, fds[1]);
  if (!client.ok() || !server.ok()) return 1;

  std::thread acceptor([&] {
    std::vector<std::thread> drains;
    for (int i = 0; i < streams; ++i) {
      auto stream = (*server)->Accept();
      if (!stream.ok()) break;
      drains.emplace_back([s = std::move(stream).value()]() mutable { Drain(std::move(s)); });
    }
    for (auto& t : drains) t.join();
  });
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int i = 0; i < streams; ++i) {
    senders.emplace_back([&] { Send(**client, mib << 20); });
  }
  for (auto& t : senders) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  acceptor.join();
  double total_mib = static_cast<double>(mib) * streams;
  std::printf("%d streams, %.0f MiB in %.2f s: %.0f MiB/s\n", streams, total_mib, seconds,
              total_mib / seconds);
  return 0;
}
