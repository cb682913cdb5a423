// The serving frame end to end: a plugin program launched and stopped by the host-side
// launcher, in every connection mode, and the frame's answers to a host that misbehaves.
#include <grp.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host/plugin_client/launcher.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/testing/reflection_client.h"
#include "plugin/tls.h"
#include "plugin/unix_socket.h"
#include "testutil/testutil.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr::host {
namespace {

using std::chrono::seconds;

// The plugin's program, and a stand-in for it whose CreateTask prints on its own standard
// output or error.
std::string Plugin() { return testing::BinDir() + "/kyr-rsync"; }
// Resolved relative to BinDir, so this program is looked for in a tests directory beside the
// binaries' directory.
std::string FakePlugin() { return testing::BinDir() + "/../tests/fake_rsync_plugin"; }

// What the plugin sends to the host besides gRPC answers, collected from launcher threads.
class PluginOutput {
 public:
  // Runs on a launcher thread. notify_all after each append wakes every waiter, and WaitForLine
  // then scans all lines again.
  void AddLine(std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  // Chunks keep their arrival order and channel, so WaitForBytes can rebuild one channel's stream
  // and the test can check each chunk's size.
  void AddChunk(plugin::StdioData::Channel channel, std::string_view data) {
    std::lock_guard lock(mu_);
    chunks_.push_back({channel, std::string(data)});
    changed_.notify_all();
  }
  // Waits (a minute at most, as a hang guard) until a stderr line contains text.
  bool WaitForLine(const std::string& text) {
    std::unique_lock lock(mu_);
    // The predicate scans every line collected so far, so a line that arrived before the wait
    // began also matches. False is returned only when the minute passes without a match.
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Waits until n bytes have arrived on channel and returns the chunks of that channel.
  std::vector<std::string> WaitForBytes(plugin::StdioData::Channel channel, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<std::string> got;
    // got is rebuilt from scratch on each wakeup. On timeout the result of wait_for is ignored and
    // the caller gets the partial chunks, which then fail the byte comparison.
    changed_.wait_for(lock, std::chrono::minutes(1), [&] {
      got.clear();
      size_t total = 0;
      for (const auto& [c, data] : chunks_) {
        if (c != channel) continue;
        got.push_back(data);
        total += data.size();
      }
      // For example, with n = 3000 and STDOUT chunks of 1024, 1024 and 952, the total reaches 3000
      // only with the third chunk.
      return total >= n;
    });
    return got;
  }
  // Used in failure messages; each stderr line is followed by a line feed.
  std::string AllLines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;                                          // Guarded by mu_.
  std::vector<std::pair<plugin::StdioData::Channel, std::string>> chunks_;  // Guarded by mu_.
};

// A create request that makes the fake plugin print.
RsyncCreateTaskRequest Printing(std::string what) {
  // Only Src is set. The tests pass it as channel:byte-count; "stdout:3000", for example, yields
  // 3000 bytes on standard output.
  RsyncCreateTaskRequest req;
  req.Src = std::move(what);
  return req;
}

// One connection mode: whether the launcher asks for automatic mutual TLS and for a multiplexed
// connection. name labels SCOPED_TRACE output.
struct Mode {
  const char* name;
  bool mtls;
  bool multiplex;
};
// All four combinations of the two flags. Tests index this array directly: [0] is plain, [1] is
// mtls and [2] is mux.
constexpr Mode kModes[] = {
    {"plain", false, false}, {"mtls", true, false}, {"mux", false, true}, {"mtls+mux", true, true}};

class FrameTest : public ::testing::Test {
 protected:
  // Each test gets fresh work_ and sockets_ directories. The config file is base64 of a JSON
  // object naming work_ as work_dir, and RefusesToRunWithoutTheCookie expects the plugin to echo
  // work_ in its log.
  FrameTest() {
    // The host API is never called by these tests.
    testing::WriteTextFile(
        work_.Join("config"),
        Base64Encode(R"({"api":"http://127.0.0.1:9","work_dir":)" + Quote(work_.path()) + "}"));
  }

  // The real plugin with its configuration.
  std::vector<std::string> Argv() const { return {Plugin(), "--config", work_.Join("config")}; }

  // Every launch points PLUGIN_UNIX_SOCKET_DIR at sockets_, so SocketFiles can find leftover
  // sockets. Stderr lines and stdio chunks are routed into output_ from launcher threads.
  LaunchOptions Options(Mode mode = kModes[0]) {
    LaunchOptions o;
    o.argv = Argv();
    o.env["PLUGIN_UNIX_SOCKET_DIR"] = sockets_.path();
    o.auto_mtls = mode.mtls;
    o.multiplex = mode.multiplex;
    o.on_stderr_line = [this](std::string_view l) { output_.AddLine(l); };
    o.on_stdio = [this](plugin::StdioData::Channel c, std::string_view d) {
      output_.AddChunk(c, d);
    };
    return o;
  }

  // On failure this records the launcher's message and returns nullptr instead of aborting, so
  // callers follow it with ASSERT_TRUE(c).
  std::unique_ptr<PluginClient> Launch(LaunchOptions o) {
    Result<std::unique_ptr<PluginClient>> client = PluginClient::Launch(std::move(o));
    EXPECT_TRUE(client.ok()) << client.error().message();
    return client.ok() ? std::move(client).value() : nullptr;
  }

  // Whatever is left in the socket directory.
  std::vector<std::string> SocketFiles() {
    std::vector<std::string> names = ListDir(sockets_.path()).value();
    // Sorted so comparisons with an expected vector do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Sends one health Check for service over the client's channel, and on OK also expects SERVING.
  // The gRPC code is returned so callers can expect NOT_FOUND for unknown names.
  static grpc::StatusCode Check(PluginClient& c, const std::string& service) {
    auto stub = grpc::health::v1::Health::NewStub(c.channel());
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    grpc::ClientContext ctx;
    grpc::Status s = stub->Check(&ctx, req, &resp);
    if (s.ok()) {
      EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
    }
    return s.error_code();
  }

  testing::TempDir work_;
  testing::TempDir sockets_;
  PluginOutput output_;
};

// For each mode this launches a fresh plugin, checks that the handshake reflects the mode and
// makes a few calls. It then stops the plugin and expects exit code 0 and an empty socket
// directory.
TEST_F(FrameTest, ServesAndStopsInEveryConnectionMode) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    std::unique_ptr<PluginClient> c = Launch(Options(mode));
    ASSERT_TRUE(c);
    const HandshakeInfo& h = c->handshake();
    // The address is the socket path: sockets_ followed by "plugin" and digits.
    EXPECT_TRUE(std::regex_match(h.address, std::regex(sockets_.path() + "/plugin[0-9]+")));
    EXPECT_EQ(h.server_cert_pem.empty(), !mode.mtls);
    EXPECT_EQ(h.multiplex, mode.multiplex);

    EXPECT_EQ(Check(*c, "plugin"), grpc::StatusCode::OK);
    EXPECT_EQ(Check(*c, ""), grpc::StatusCode::OK);
    // The health server answers for "plugin" and for the empty name but not for the Rsync service,
    // hence NOT_FOUND.
    EXPECT_EQ(Check(*c, "proto.Rsync"), grpc::StatusCode::NOT_FOUND);
    std::unique_ptr<Rsync> rsync = c->Dispense<Rsync>().value();
    // An unknown task id comes back as an error whose message carries the gRPC code and
    // description in this text form.
    EXPECT_EQ(rsync->QueryTask({"nope"}).error().message(),
              "rpc error: code = Unknown desc = task not found");
    // A fresh plugin must list successfully and report no tasks.
    Result<RsyncListTaskResponse> list = rsync->ListTask({1, 10});
    ASSERT_TRUE(list.ok()) << list.error().message();
    EXPECT_EQ(list->Total, 0);

    Result<ExitStatus> status = c->Stop();
    ASSERT_TRUE(status.ok()) << status.error().message();
    // If this fails, the exit description and every stderr line show why the plugin did not exit
    // cleanly.
    EXPECT_EQ(status->code, 0) << status->Description() << "\n" << output_.AllLines();
    EXPECT_EQ(SocketFiles(), std::vector<std::string>{}) << "socket files left behind";
  }
}

// Calls the controller's Shutdown directly. The plugin goes away while the call is in flight, so
// the caller must see an error other than its own deadline, and Stop must still find a clean exit
// with no socket left.
TEST_F(FrameTest, ShutdownCallerSeesTheConnectionGo) {
  std::unique_ptr<PluginClient> c = Launch(Options());
  ASSERT_TRUE(c);
  auto controller = plugin::GRPCController::NewStub(c->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(1));  // Hang guard.
  plugin::Empty empty;
  // The same Empty message is used as both request and response.
  grpc::Status s = controller->Shutdown(&ctx, empty, &empty);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  Result<ExitStatus> status = c->Stop();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(SocketFiles().empty());
}

// Both reflection versions must list the same seven services. Each list is sorted before the
// comparison, so the server's order does not matter.
TEST_F(FrameTest, ReflectionListsEveryServiceUnderBothNames) {
  std::unique_ptr<PluginClient> c = Launch(Options());
  ASSERT_TRUE(c);
  const std::vector<std::string> all = {"grpc.health.v1.Health",
                                        "grpc.reflection.v1.ServerReflection",
                                        "grpc.reflection.v1alpha.ServerReflection",
                                        "plugin.GRPCBroker",
                                        "plugin.GRPCController",
                                        "plugin.GRPCStdio",
                                        "proto.Rsync"};
  // names is taken by value so that it can be sorted in place.
  for (std::vector<std::string> names :
       {testing::ListServices<testing::ReflectionV1>(c->channel()),
        testing::ListServices<testing::ReflectionV1Alpha>(c->channel())}) {
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, all);
  }
}

// Uses FakePlugin, whose CreateTask prints. Output written after the handshake must reach on_stdio
// in non-empty chunks of at most 1024 bytes, which join into exactly what was printed.
TEST_F(FrameTest, OutputAfterTheHandshakeReachesTheHostInChunks) {
  LaunchOptions o = Options();
  o.argv = {FakePlugin()};
  std::unique_ptr<PluginClient> c = Launch(std::move(o));
  ASSERT_TRUE(c);
  std::unique_ptr<Rsync> rsync = c->Dispense<Rsync>().value();
  ASSERT_TRUE(rsync->CreateTask(Printing("stdout:3000")).ok());
  ASSERT_TRUE(rsync->CreateTask(Printing("stderr:2500")).ok());
  struct Case {
    plugin::StdioData::Channel channel;
    size_t size;
  } cases[] = {{plugin::StdioData::STDOUT, 3000}, {plugin::StdioData::STDERR, 2500}};
  for (const Case& cs : cases) {
    std::vector<std::string> chunks = output_.WaitForBytes(cs.channel, cs.size);
    std::string joined;
    for (const std::string& chunk : chunks) {
      EXPECT_LE(chunk.size(), 1024u);
      EXPECT_FALSE(chunk.empty());
      joined += chunk;
    }
    std::string want;
    while (want.size() + 1 < cs.size) want += "0123456789";
    want.resize(cs.size - 1);
    EXPECT_EQ(joined, want + "\n");
  }
}

// Sends SIGINT three times. The plugin logs each one as ignored, with a running count, and
// afterwards must still answer health checks and exit 0 on Stop.
TEST_F(FrameTest, InterruptsAreCountedAndIgnored) {
  std::unique_ptr<PluginClient> c = Launch(Options());
  ASSERT_TRUE(c);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(::kill(c->pid(), SIGINT), 0);
    // Wait for each count before the next signal, so that none is merged with another.
    ASSERT_TRUE(output_.WaitForLine(
        R"("@message":"plugin received interrupt signal, ignoring","@timestamp")"))
        << output_.AllLines();
    // The message check above also matches lines from earlier signals. Only the count equal to i,
    // followed by the closing brace, proves that the i-th signal was logged.
    ASSERT_TRUE(output_.WaitForLine(R"("count":)" + std::to_string(i) + "}")) << output_.AllLines();
  }
  EXPECT_EQ(Check(*c, "plugin"), grpc::StatusCode::OK);
  EXPECT_EQ(c->Stop().value().code, 0);
}

// The host side offers "2" and "x". The plugin logs that "x" is invalid and skips it, and the
// handshake still settles on application version 1.
TEST_F(FrameTest, InvalidOfferedVersionsAreReportedAndSkipped) {
  LaunchOptions o = Options();
  o.env["PLUGIN_PROTOCOL_VERSIONS"] = "2,x";
  std::unique_ptr<PluginClient> c = Launch(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->handshake().app_version, 1);
  EXPECT_TRUE(output_.WaitForLine("server sent invalid plugin version \"x\""));
}

TEST_F(FrameTest, SocketGroupAndMode) {
  // Only the modes without TLS are used, plain and mux. With PLUGIN_UNIX_SOCKET_GROUP set to the
  // test's own gid, the socket must be mode 0660, belong to that group and still serve.
  for (const Mode& mode : {kModes[0], kModes[2]}) {
    SCOPED_TRACE(mode.name);
    LaunchOptions o = Options(mode);
    o.env["PLUGIN_UNIX_SOCKET_GROUP"] = std::to_string(::getgid());
    std::unique_ptr<PluginClient> c = Launch(std::move(o));
    ASSERT_TRUE(c);
    struct stat st;
    ASSERT_EQ(::stat(c->handshake().address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(Check(*c, "plugin"), grpc::StatusCode::OK);
  }
}

// Runs a program to its end with the given variables.
testing::ProcessResult RunToEnd(const std::vector<std::string>& argv,
                                std::map<std::string, std::string> env,
                                std::vector<std::string> unset = {}) {
  // unset lists variables to remove from the environment the program inherits, besides those set
  // from env.
  testing::ProcessOptions o;
  o.env = std::move(env);
  o.unset_env = std::move(unset);
  return testing::RunProcess(argv, o);
}

std::pair<std::string, std::string> Cookie() {
  // The variable name and value the plugin checks before it will serve, taken from PluginCookie.
  return {"PLUGIN_MAGIC", std::string(PluginCookie())};
}

// For a wrong, empty or missing cookie, the plugin logs its configuration, prints the
// not-to-be-run-directly text, exits 1, writes nothing on standard output and creates no socket.
TEST_F(FrameTest, RefusesToRunWithoutTheCookie) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {{"wrong", {{"PLUGIN_MAGIC", std::string(PluginCookie()) + "x"}}},
               {"empty", {{"PLUGIN_MAGIC", ""}}},
               {"missing", {}}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.env["PLUGIN_UNIX_SOCKET_DIR"] = sockets_.path();
    // PLUGIN_MAGIC is also listed in unset, so the missing case cannot pick up a value from the
    // test's own environment.
    testing::ProcessResult r = RunToEnd(Argv(), c.env, {"PLUGIN_MAGIC"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The initialize line prints the configuration with work_ inside it, so the expected text is
    // built around work_.path().
    EXPECT_TRUE(r.err.ends_with(
        "[INFO]  rsync: initialize: config=\"{http://127.0.0.1:9 false   " + work_.path() +
        " 0 }\"\n"
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please execute the program that consumes these plugins, which will\n"
        "load any plugins automatically\n"))
        << r.err;
    EXPECT_TRUE(SocketFiles().empty());
  }
}

// Each case fails while the socket is being set up. The plugin logs "plugin init error" with the
// cause and exits 0 without printing a handshake on standard output.
TEST_F(FrameTest, SocketFailuresEndBeforeTheHandshake) {
  // A directory named with 100 characters makes the socket path too long for a Unix socket
  // address. It is created beforehand, so the failure comes from the length and not from a missing
  // directory.
  std::string long_dir = sockets_.Join(std::string(100, 'd'));
  ASSERT_TRUE(MkdirAll(long_dir, 0700).ok());
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"PLUGIN_UNIX_SOCKET_DIR", sockets_.path()},
        {"PLUGIN_UNIX_SOCKET_GROUP", "kyr-no-such-group"}},
       R"("error":"failed to find gid from \"kyr-no-such-group\": group: unknown group )"
       R"(kyr-no-such-group")"},
      {{{"PLUGIN_UNIX_SOCKET_DIR", long_dir}}, "does not fit a Unix socket address"},
      {{{"PLUGIN_UNIX_SOCKET_DIR", sockets_.Join("missing")}}, "No such file or directory"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The cookie is added so each run gets past the cookie check to socket setup.
    c.env.insert(Cookie());
    testing::ProcessResult r = RunToEnd(Argv(), c.env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(R"("@message":"plugin init error")"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Only the long directory remains: none of the three runs left a socket file behind, and the
  // missing directory was not created.
  EXPECT_EQ(SocketFiles(), std::vector<std::string>{std::string(100, 'd')});
}

TEST_F(FrameTest, SocketLiesInTmpWhenNoDirectoryIsGiven) {
  LaunchOptions o = Options();
  // The erase drops only the setting Options added. unset_env also removes any inherited value,
  // and TMPDIR is removed too, so the socket falls back to /tmp.
  o.env.erase("PLUGIN_UNIX_SOCKET_DIR");
  o.unset_env = {"PLUGIN_UNIX_SOCKET_DIR", "TMPDIR"};
  std::unique_ptr<PluginClient> c = Launch(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::regex_match(c->handshake().address, std::regex("/tmp/plugin[0-9]+")));
  std::string path = c->handshake().address;
  EXPECT_EQ(c->Stop().value().code, 0);
  // access failing shows that the socket file was removed when the plugin exited.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

// The plugin started directly, as a host that misbehaves would.
class RawPlugin {
 public:
  // Starts the plugin with both output streams piped and no launcher to read them. insert does not
  // overwrite, so a PLUGIN_MAGIC entry the caller already put in env is kept.
  RawPlugin(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    SubprocessOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.env.insert(Cookie());
    o.stdout_to = Redirect::ToPipe();
    o.stderr_to = Redirect::ToPipe();
    process_.emplace(Subprocess::Start(o).value());
  }

  // The first line on standard output, without its line feed.
  std::string FirstLine() {
    std::string line;
    char c;
    for (;;) {
      // Reads one byte at a time, so nothing after the line feed is consumed. Each byte waits up
      // to a minute in poll; on timeout the text read so far is returned with a marker, so the
      // failing expectation shows it.
      pollfd p{process_->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) return line + "<nothing more within a minute>";
      // A read error or end of file also ends the line, returning what was read so far.
      if (::read(p.fd, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }
  // The socket path of the handshake line.
  std::string Address() { return FieldOf(FirstLine(), 3); }

  // Waits for the exit and returns it with everything the plugin wrote to standard error.
  std::pair<ExitStatus, std::string> Wait() {
    // Standard error is read to its end only after the process has exited.
    ExitStatus status = process_->Wait().value();
    return {status, ReadToEnd(process_->stderr_pipe().get())};
  }

  // Skips n bars from the start. For "1|1|unix|/p|grpc|" and n = 3, start lands just after the
  // third bar, at "/p", and substr stops at the next bar.
  static std::string FieldOf(const std::string& line, int n) {
    size_t start = 0;
    for (int i = 0; i < n; ++i) start = line.find('|', start) + 1;
    return line.substr(start, line.find('|', start) - start);
  }

 private:
  std::optional<Subprocess> process_;
};

// A seventh field appears only when PLUGIN_MULTIPLEX_GRPC is set and not empty. With "false" the
// line still ends in "||true", and the sixth field is empty because no TLS is used here.
TEST_F(FrameTest, SeventhFieldOnlyWhenMultiplexingIsMentioned) {
  struct Case {
    std::optional<std::string> multiplex;
    std::string tail;
  } cases[] = {{std::nullopt, "|grpc|"}, {"false", "|grpc||true"}, {"", "|grpc|"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multiplex.value_or("unset"));
    std::map<std::string, std::string> env = {{"PLUGIN_UNIX_SOCKET_DIR", sockets_.path()}};
    if (c.multiplex) env["PLUGIN_MULTIPLEX_GRPC"] = *c.multiplex;
    RawPlugin plugin(Argv(), env);
    std::string line = plugin.FirstLine();
    EXPECT_TRUE(line.starts_with("1|1|unix|" + sockets_.path() + "/plugin")) << line;
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
  }
}

// Each case writes one malformed 12-byte frame to a multiplexed connection. The plugin must send
// back exactly the expected 12 bytes and close the connection. It must then exit 0 with a "grpc
// server" log line and remove its socket.
TEST_F(FrameTest, MalformedMultiplexingEndsTheSessionWithGoAway) {
  struct Case {
    const char* name;
    std::string frame;
  } cases[] = {
      {"bad version", std::string("\x01\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
      {"unknown type", std::string("\x00\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPlugin plugin(Argv(),
                     {{"PLUGIN_UNIX_SOCKET_DIR", sockets_.path()}, {"PLUGIN_MULTIPLEX_GRPC", "1"}});
    // Connects straight to the address from the handshake line, without the launcher.
    UniqueFd conn = DialUnix(plugin.Address()).value();
    ASSERT_EQ(::write(conn.get(), c.frame.data(), c.frame.size()), 12);
    // Go Away (type 3) on stream 0 with the protocol-error code 1, then the end.
    std::string got = ReadToEnd(conn.get());
    EXPECT_EQ(got, std::string("\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 12));
    auto [status, err] = plugin.Wait();
    EXPECT_EQ(status.code, 0) << status.Description();
    EXPECT_NE(err.find(R"("@message":"grpc server")"), std::string::npos) << err;
    EXPECT_TRUE(SocketFiles().empty());
  }
}

// With multiplexing on and no connection ever made, the plugin logs "accepting initial
// connection", ends, exits 0 and removes its socket.
TEST_F(FrameTest, MultiplexedPluginEndsWhenTheHostNeverConnects) {
  RawPlugin plugin(
      Argv(), {{"PLUGIN_UNIX_SOCKET_DIR", sockets_.path()}, {"PLUGIN_MULTIPLEX_GRPC", "true"}});
  // Address consumes the handshake line; after it, the test never dials.
  EXPECT_FALSE(plugin.Address().empty());
  auto [status, err] = plugin.Wait();
  EXPECT_EQ(status.code, 0) << status.Description();
  EXPECT_NE(err.find(R"("@message":"accepting initial connection")"), std::string::npos) << err;
  EXPECT_NE(err.find(R"("@message":"grpc server")"), std::string::npos) << err;
  EXPECT_TRUE(SocketFiles().empty());
}

// A TLS channel to the plugin that presents the given client certificate, if any.
std::shared_ptr<grpc::Channel> TlsChannel(const PluginClient& c,
                                          const std::optional<Certificate>& client) {
  // The only trusted root is the certificate from the handshake. A certificate and key are
  // presented only when client is given.
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = c.handshake().server_cert_pem;
  if (client) {
    ssl.pem_private_key = client->key_pem;
    ssl.pem_cert_chain = client->cert_pem;
  }
  grpc::ChannelArguments args;
  // The server certificate is checked against the name "localhost" instead of the "unix:" target.
  args.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel("unix:" + c.handshake().address, grpc::SslCredentials(ssl),
                                   args);
}

// Neither a client without a certificate nor one with a freshly generated certificate gets a Check
// through: both see UNAVAILABLE. The launcher's own channel keeps working throughout.
TEST_F(FrameTest, MutualTlsRefusesClientsWithoutTheHostCertificate) {
  std::unique_ptr<PluginClient> c = Launch(Options(kModes[1]));
  ASSERT_TRUE(c);
  for (const auto& client :
       {std::optional<Certificate>(), std::optional(GenerateCertificate("other").value())}) {
    SCOPED_TRACE(client ? "other certificate" : "no certificate");
    auto stub = grpc::health::v1::Health::NewStub(TlsChannel(*c, client));
    grpc::health::v1::HealthCheckRequest req;
    grpc::health::v1::HealthCheckResponse resp;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + seconds(20));  // Hang guard.
    grpc::Status s = stub->Check(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE) << s.error_message();
  }
  EXPECT_EQ(Check(*c, "plugin"), grpc::StatusCode::OK);  // The host's own channel still works.
}

// With a PLUGIN_CLIENT_CERT that cannot be parsed, the plugin logs the failure, and Launch fails
// with "failed to connect". The three-second connect_timeout bounds how long the test waits for
// that.
TEST_F(FrameTest, UnreadableClientCertificateRefusesEveryClient) {
  LaunchOptions o = Options(kModes[1]);
  o.env["PLUGIN_CLIENT_CERT"] = "not a certificate";
  o.connect_timeout = seconds(3);
  Result<std::unique_ptr<PluginClient>> c = PluginClient::Launch(std::move(o));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find("failed to connect"), std::string::npos)
      << c.error().message();
  EXPECT_TRUE(
      output_.WaitForLine(R"("@message":"client cert provided but failed to parse","@timestamp")"));
  EXPECT_TRUE(output_.WaitForLine(R"("cert":"not a certificate")"));
}

}  // namespace
}  // namespace kyr::host
