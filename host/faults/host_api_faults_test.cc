// The host API stops answering while the real plugin creates a task: the create call fails
// with the host API client's error text, within the client's time limits, and leaves no task
// behind (no record, no task file, no cache directory, no task log).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "host/harness/plugin_harness.h"
#include "testutil/testutil.h"
#include "utils/fs.h"
#include "utils/subprocess.h"

namespace kyr::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the stand-in does with one connection.
enum class Conduct {
  kAnswer,  // Reads the request and answers 200 with a successful action.
  kClose,   // Reads the request and closes the connection without an answer.
  kStall,   // Reads whatever comes and never answers, until the peer gives up.
};

// A host API that has stopped working properly: a raw listener on 127.0.0.1 that treats its
// n-th connection as script[n] (the last entry repeats).
class BrokenApi {
 public:
  explicit BrokenApi(std::vector<Conduct> script) : script_(std::move(script)) {
    listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~BrokenApi() {
    stopping_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& [fd, thread] : connections_) {
      ::shutdown(fd->get(), SHUT_RDWR);
      thread.join();
    }
  }

  int port() const { return port_; }

 private:
  void AcceptLoop() {
    for (size_t n = 0; !stopping_; ++n) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto conn = std::make_unique<UniqueFd>(fd);
      Conduct conduct = script_[std::min(n, script_.size() - 1)];
      std::thread serve([c = conn.get(), conduct] { Serve(*c, conduct); });
      connections_.emplace_back(std::move(conn), std::move(serve));
    }
  }

  static void Serve(UniqueFd& conn, Conduct conduct) {
    std::string request;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn.get(), buf, sizeof buf)) > 0;) {
      request.append(buf, static_cast<size_t>(n));
      if (conduct != Conduct::kStall && request.find("}") != std::string::npos) break;
    }
    if (conduct == Conduct::kAnswer) {
      const std::string body =
          R"({"code":0,"message":"ok","data":{"host_id":1,"action":{"action":"file_move",)"
          R"("result":true,"data":""}}})";
      (void)WriteAll(conn.get(),
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Connection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ::shutdown(conn.get(), SHUT_RDWR);
  }

  const std::vector<Conduct> script_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  // Used by the acceptor thread, then by the destructor after joining it.
  std::vector<std::pair<std::unique_ptr<UniqueFd>, std::thread>> connections_;
};

// A port on which nothing listens: the host API has gone away.
int ClosedPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(HostApiFaultTest, ACreateWhoseHostApiStopsAnsweringFailsAndLeavesNothing) {
  const testing::TestHosts& hosts = testing::RequireTestHosts();
  const std::string rpc = "rpc error: code = Unknown desc = ";
  const std::string src_failed = rpc + "failed to init src key file: failed to send action: ";
  const std::string dst_failed = rpc + "failed to init dst key file: failed to send action: ";
  struct Case {
    const char* name;
    std::vector<Conduct> script;  // Empty: nothing listens.
    const char* scheme;
    std::string error_start;
    std::string cause;
  } cases[] = {
      {"gone", {}, "http", src_failed, "Couldn't connect to server"},
      {"closes without answering",
       {Conduct::kClose},
       "http",
       src_failed,
       "Empty reply from server"},
      // The client gives up on a TLS handshake after 10 seconds.
      {"stalls in the handshake",
       {Conduct::kStall},
       "https",
       src_failed,
       "TLS handshake timed out after 10s"},
      // The source key is staged, then the host API goes silent.
      {"stops after the first answer",
       {Conduct::kAnswer, Conduct::kClose},
       "http",
       dst_failed,
       "Empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BrokenApi> api;
    if (!c.script.empty()) api.emplace(c.script);
    const std::string url =
        std::string(c.scheme) + "://127.0.0.1:" + std::to_string(api ? api->port() : ClosedPort());
    testing::TempDir work, sockets;
    WriteConfig(work.Join("config"), url, work.Join("work"));
    auto plugin = RunningPlugin::Launch({work.Join("config"), sockets.path(), {}});
    ASSERT_TRUE(plugin.ok()) << plugin.error().message();
    Rsync& rsync = (*plugin)->rsync();

    Result<RsyncCreateTaskResponse> created = rsync.CreateTask(
        {"/src", KeyLogin(kSrcHostId, hosts.src), "/dst", KeyLogin(kDstHostId, hosts.dst), "copy"});
    ASSERT_FALSE(created.ok()) << "created " << created->ID;
    EXPECT_THAT(
        created.error().message(),
        StartsWith(c.error_start + "failed to send request: Post \"" + url + "/actions\": "));
    EXPECT_THAT(created.error().message(), HasSubstr(c.cause));

    EXPECT_EQ(rsync.ListTask({1, 10}).value().Total, 0);
    const std::string task_dir = work.Join("work/data/rsync");
    EXPECT_TRUE(ReadTaskFiles(task_dir).empty());
    for (const char* dir : {"tmp", "logs"}) {
      Result<std::vector<std::string>> left = ListDir(task_dir + "/" + dir);
      ASSERT_TRUE(left.ok()) << left.error().message();
      EXPECT_TRUE(left->empty()) << dir << " holds " << left->front();
    }
    EXPECT_EQ((*plugin)->client().Stop().value().code, 0);
  }
}

}  // namespace
}  // namespace kyr::host
