// The host API client against the stand-in host API over real sockets.
#include "server/host_api.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "host/api_server/api_server.h"
#include "testutil/log_capture.h"
#include "testutil/pki.h"
#include "testutil/testutil.h"

namespace kyr {
namespace {

using ::testing::HasSubstr;
using testing::ReadTextFile;
using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteTextFile;

constexpr uint64_t kLocalHost = 1;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A TCP listener on 127.0.0.1 that never accepts. With room in its backlog, clients connect and
// then hear nothing (a TLS handshake stalls); with a full backlog, connecting itself stalls.
class SilentListener {
 public:
  explicit SilentListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  // Fills the accept queue so that further connection attempts go unanswered.
  void Fill() {
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int port() const { return port_; }
  // A port with nothing listening on it.
  static int ClosedPort() {
    SilentListener l(1);
    return l.port();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class HostApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostApiServerOptions options;
    options.hosts[kLocalHost] = HostEndpoint{};
    auto s = HostApiServer::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(s).value();
  }

  // A client of the stand-in (or of api when given).
  std::unique_ptr<HostApiClient> Client(std::optional<std::string> api = std::nullopt) {
    PluginInitConfig cfg;
    cfg.API = api.value_or(server_->url());
    auto c = HostApiClient::Create(cfg, &log_.logger());
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  TempDir dir_;
  testing::LogCapture log_;
  std::unique_ptr<HostApiServer> server_;
};

TEST_F(HostApiClientTest, PostsCompactJsonWithJsonHeadersBelowTheBaseUrl) {
  for (const std::string suffix : {"", "/", "//"}) {
    SCOPED_TRACE("api suffix " + suffix);
    auto client = Client(server_->url() + suffix);
    Result<ActionResponse> r = client->sendAction(7, "file_move", false, R"({"x":"<"})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(client->base_url(), server_->url());
  }
  std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const RecordedRequest& req : requests) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/actions");
    EXPECT_EQ(req.content_type, "application/json");
    EXPECT_EQ(req.accept, "application/json");
    EXPECT_THAT(req.user_agent, StartsWith("libcurl/"));
    EXPECT_EQ(req.body, R"({"host_id":7,"action":{"action":"file_move","result":false,)"
                        R"("data":"{\"x\":\"\u003c\"}"}})");
  }
  EXPECT_EQ(log_.Lines()[0],
            "[INFO]  rsync: sendAction: action=\"{7 {file_move false {\"x\":\"<\"}}}\"\n");
}

TEST_F(HostApiClientTest, SendCommandReturnsTheHostsResultAndLogsTheResponse) {
  auto client = Client();
  Result<CommandResult> r = client->sendCommand(kLocalHost, "printf 'a b\\n'; echo oops >&2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (CommandResult{kLocalHost, "a b\noops\n"}));
  EXPECT_EQ(server_->Requests().back().body,
            R"({"host_id":1,"command":"printf 'a b\\n'; echo oops \u003e\u00262"})");
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{"[INFO]  rsync: cmd response: {0 ok {1 a b\noops\n}}\n"});
}

// Every failure of the four operations, each against an answer of the stand-in.
TEST_F(HostApiClientTest, ReportsEachFailureWithItsTextAndLogLine) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(SilentListener::ClosedPort());
  auto copy_key = [](HostApiClient& c) { return c.copyKeyFile(5, "/src/id_rsa", "/keys/h1"); };
  auto file_size = [](HostApiClient& c) { return c.getRemoteFileSize(3, "/data/x").status(); };
  auto send_action = [](HostApiClient& c) {
    return c.sendAction(5, "file_move", false, "").status();
  };
  auto send_command = [](HostApiClient& c) { return c.sendCommand(3, "true").status(); };
  const std::string json = "application/json";
  struct Case {
    const char* name;
    std::string api;  // Empty: the stand-in.
    std::string path;
    CannedReply reply;
    std::function<Status(HostApiClient&)> call;
    std::string want_error;  // Prefix of the error text.
    std::string want_log;    // Prefix of the one error line logged, or empty for none.
  } cases[] = {
      {"action refused",
       "",
       "/actions",
       {404, "text/plain", "no"},
       send_action,
       "received error response: 404 Not Found",
       ""},
      {"action unreachable",
       closed,
       "",
       {},
       send_action,
       "failed to send request: Post \"" + closed + "/actions\": ",
       ""},
      {"command unreachable",
       closed,
       "",
       {},
       send_command,
       "failed to send request: Post \"" + closed + "/commands\": ",
       "[ERROR] rsync: failed to send request: Post \"" + closed + "/commands\": "},
      {"command refused",
       "",
       "/commands",
       {500, json, "{}"},
       send_command,
       "received error response: 500 Internal Server Error",
       "[ERROR] rsync: received error response: 500 Internal Server Error\n"},
      {"empty api", "/", "", {}, send_action, "failed to send request: Post \"/actions\": ", ""},
      {"201 decoded but refused",
       "",
       "/actions",
       {201, json, R"({"data":{"action":{"result":true}}})"},
       send_action,
       "received error response: 201 Created",
       ""},
      {"204 is not 200",
       "",
       "/commands",
       {204, "", ""},
       send_command,
       "received error response: 204 No Content",
       "[ERROR] rsync: received error response: 204 No Content\n"},
      {"undecodable JSON",
       "",
       "/actions",
       {200, json, R"({"code":"0"})"},
       send_action,
       "failed to send request: json: cannot unmarshal string into field code of type int64",
       ""},
      {"broken JSON",
       "",
       "/commands",
       {200, "text/json; charset=utf-8", "{"},
       send_command,
       "failed to send request: ",
       "[ERROR] rsync: failed to send request: "},
      {"key copy unreachable",
       closed,
       "",
       {},
       copy_key,
       "failed to send action: failed to send request: Post \"" + closed + "/actions\": ",
       ""},
      {"key copy refused by host",
       "",
       "/actions",
       {200, json, R"({"code":0,"data":{"action":{"result":false,"data":"no such file"}}})"},
       copy_key,
       "failed to init key file: no such file",
       ""},
      {"key copy answered in plain text",
       "",
       "/actions",
       {200, "text/plain", R"({"data":{"action":{"result":true}}})"},
       copy_key,
       "failed to init key file: ",
       ""},
      {"size probe refused",
       "",
       "/commands",
       {502, json, ""},
       file_size,
       "failed to get remote file size: received error response: 502 Bad Gateway",
       "[ERROR] rsync: received error response: 502 Bad Gateway\n"},
      {"size probe answered in plain text",
       "",
       "/commands",
       {200, "text/plain", R"({"data":{"result":"12"}})"},
       file_size,
       "invalid du command output: ",
       "[ERROR] rsync: invalid du command output: output=\n"},
      {"du failed",
       "",
       "/commands",
       {200, json, R"({"data":{"result":"du: cannot access '/data/x': No such file\n"}})"},
       file_size,
       "failed to parse file size: parsing \"du:\": invalid syntax",
       "[ERROR] rsync: failed to parse file size: sizeStr=du: "
       "error=\"parsing \"du:\": invalid syntax\"\n"},
      {"size out of range",
       "",
       "/commands",
       {200, json, R"({"data":{"result":"9223372036854775808\t/data/x"}})"},
       file_size,
       "failed to parse file size: parsing \"9223372036854775808\": value out of range",
       "[ERROR] rsync: failed to parse file size: sizeStr=9223372036854775808 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) server_->SetReply(c.path, c.reply);
    log_.Clear();
    auto client = Client(c.api.empty() ? server_->url() : c.api);
    Status s = c.call(*client);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith(c.want_error));
    std::vector<std::string> errors;
    for (const std::string& line : log_.Lines()) {
      if (line.starts_with("[ERROR]")) errors.push_back(line);
    }
    if (c.want_log.empty()) {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
      ASSERT_FALSE(errors.empty());
      EXPECT_THAT(errors[0], StartsWith(c.want_log));
    }
    if (!c.path.empty()) server_->SetReply(c.path, std::nullopt);
  }
}

TEST_F(HostApiClientTest, FailuresWrapTheirCauses) {
  server_->SetReply("/commands", CannedReply{503, "application/json", ""});
  auto client = Client();
  Result<int64_t> size = client->getRemoteFileSize(3, "/data");
  ASSERT_FALSE(size.ok());
  ASSERT_NE(size.error().cause(), nullptr);
  EXPECT_EQ(size.error().cause()->message(), "received error response: 503 Service Unavailable");
  EXPECT_THAT(log_.Lines().back(),
              StartsWith("[ERROR] rsync: failed to get remote file size: hostID=3 "
                         "filePath=/data error=\"received error response: 503"));
}

TEST_F(HostApiClientTest, AnswersThatCountAsSuccess) {
  auto client = Client();
  // A failure code with result true still counts for the key copy.
  server_->SetReply("/actions",
                    CannedReply{200, "Application/JSON",
                                R"({"code":1,"message":"x","data":{"action":{"result":true}}})"});
  EXPECT_TRUE(client->copyKeyFile(5, "/a/key", "/keys/h").ok());
  struct Case {
    const char* output;
    int64_t want;
  } sizes[] = {{"4096\t/data/x\n", 4096}, {"  0  ", 0}, {"+17 x", 17}, {"-5", -5}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.output);
    JsonWriter w;
    w.BeginObject();
    w.Key("data");
    w.BeginObject();
    w.StringField("result", c.output);
    w.EndObject();
    w.EndObject();
    server_->SetReply("/commands", CannedReply{200, "application/json", w.Take()});
    Result<int64_t> size = client->getRemoteFileSize(3, "/data/x");
    ASSERT_TRUE(size.ok()) << size.error().message();
    EXPECT_EQ(*size, c.want);
  }
  EXPECT_EQ(
      log_.Lines().back(),
      "[INFO]  rsync: successfully got remote file size: hostID=3 filePath=/data/x size=-5\n");
}

TEST(JsonContentTypeTest, RecognisesJsonSubtypesOfApplicationAndText) {
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"APPLICATION/JSON; charset=utf-8", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"text/x-json;q=1", true},
      {"application/jsonp", true},
      {"text/plain", false},
      {"application/xml; note=json", false},
      {"image/json", false},
      {"", false},
      {"json", false},
      {"xapplication/json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJsonContentType(c.type), c.json) << c.type;
}

TEST_F(HostApiClientTest, SizeProbeRunsDuOnTheHostWithTheQuotedPath) {
  const std::string file = dir_.Join("it's a -file");
  WriteTextFile(file, std::string(1234, 'x'));
  auto client = Client();
  Result<int64_t> size = client->getRemoteFileSize(kLocalHost, file);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(*size, 1234);
  Result<Command> sent = DecodeJsonText<Command>(server_->Requests().back().body);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->Line, "du -sb -- '" + dir_.path() + "/it'\\''s a -file'");
}

TEST_F(HostApiClientTest, KeyCopyLandsOwnerOnlyAndKeepsAnExistingFile) {
  const std::string src = dir_.Join("id key"), keys = dir_.Join("keys");
  ASSERT_EQ(::mkdir(keys.c_str(), 0755), 0);
  WriteTextFile(src, "first key\n");
  ::chmod(src.c_str(), 0644);
  auto client = Client();
  ASSERT_TRUE(client->copyKeyFile(kLocalHost, src, keys + "/10.0.0.1").ok());
  struct stat st {};
  ASSERT_EQ(::stat((keys + "/10.0.0.1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadTextFile(keys + "/10.0.0.1"), "first key\n");
  Result<FileMove> sent = DecodeJsonText<FileMove>(
      DecodeJsonText<HostAction>(server_->Requests().back().body)->Action.Data);
  EXPECT_EQ(*sent, (FileMove{"copy", {src}, keys, "10.0.0.1", false}));

  WriteTextFile(src, "second key\n");
  EXPECT_TRUE(client->copyKeyFile(kLocalHost, src, keys + "//10.0.0.1").ok());
  EXPECT_EQ(ReadTextFile(keys + "/10.0.0.1"), "first key\n");

  Status missing = client->copyKeyFile(kLocalHost, dir_.Join("nope"), keys + "/h2");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("failed to init key file: cp: cannot stat '" + dir_.Join("nope")));
}

TEST_F(HostApiClientTest, KeepsCookiesAndConnectionsBetweenCalls) {
  auto client = Client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->sendCommand(kLocalHost, "true").ok());
  std::vector<RecordedRequest> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].cookie, "");
  EXPECT_EQ(requests[1].cookie, "kyr_session=s1");
  EXPECT_EQ(requests[2].cookie, "kyr_session=s1");
  EXPECT_EQ(requests[1].remote_port, requests[0].remote_port);
  EXPECT_EQ(requests[2].remote_port, requests[0].remote_port);
}

TEST_F(HostApiClientTest, ServesConcurrentCallsThroughOneClient) {
  auto client = Client();
  constexpr int kCalls = 50;
  std::vector<std::string> outputs(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Result<CommandResult> r = client->sendCommand(kLocalHost, "echo call" + std::to_string(i));
      outputs[i] = r.ok() ? r->Result : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(outputs[i], "call" + std::to_string(i) + "\n");
  // Every call after the first answer carried the one session cookie back.
  int with_cookie = 0;
  for (const RecordedRequest& req : server_->Requests()) with_cookie += !req.cookie.empty();
  EXPECT_GT(with_cookie, 0);
}

TEST_F(HostApiClientTest, AHangingCallDoesNotHoldUpOthers) {
  auto client = Client();
  server_->SetReply("/actions", CannedReply{200, "application/json",
                                            R"({"data":{"action":{"result":true}}})", true});
  std::thread hanging([&] { EXPECT_TRUE(client->copyKeyFile(5, "/a", "/keys/b").ok()); });
  ASSERT_TRUE(testing::Eventually([&] { return server_->hanging() == 1; }));
  Result<CommandResult> r = client->sendCommand(kLocalHost, "echo meanwhile");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Result, "meanwhile\n");
  server_->ReleaseHanging();
  hanging.join();
}

TEST_F(HostApiClientTest, GivesUpOnStalledConnectsAndHandshakes) {
  SilentListener full(0), mute(16);
  full.Fill();
  using std::chrono::milliseconds;
  struct Case {
    std::string api;
    milliseconds connect_limit;
    milliseconds handshake_limit;
    std::string want;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(full.port()), milliseconds(300), milliseconds(300),
       "Timeout was reached"},
      {"https://127.0.0.1:" + std::to_string(mute.port()), milliseconds(30000), milliseconds(300),
       "TLS handshake timed out after 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api);
    PluginInitConfig cfg;
    cfg.API = c.api;
    HttpClientOptions limits;
    limits.connect_timeout = c.connect_limit;
    limits.handshake_timeout = c.handshake_limit;
    auto client = HostApiClient::Create(cfg, &log_.logger(), limits);
    ASSERT_TRUE(client.ok());
    Result<ActionResponse> r = (*client)->sendAction(1, "file_move", false, "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("failed to send request: Post \"" + c.api));
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

TEST_F(HostApiClientTest, TakesProxiesFromTheEnvironment) {
  HostApiServerOptions proxy_options;
  auto proxy = HostApiServer::Start(proxy_options);
  ASSERT_TRUE(proxy.ok());
  const std::string proxy_url = (*proxy)->url();
  struct Case {
    const char* variable;
    const char* no_proxy;
    bool via_proxy;
  } cases[] = {
      {"HTTP_PROXY", "", true}, {"http_proxy", "", true}, {"HTTP_PROXY", "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + " no_proxy=" + c.no_proxy);
    ScopedEnv proxy_env(c.variable, proxy_url);
    ScopedEnv no_proxy_env("NO_PROXY", c.no_proxy);
    size_t before = (*proxy)->Requests().size();
    Result<CommandResult> r = Client()->sendCommand(kLocalHost, "echo direct");
    if (c.via_proxy) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "received error response: 404 Not Found");
      ASSERT_EQ((*proxy)->Requests().size(), before + 1);
      EXPECT_EQ((*proxy)->Requests().back().target, server_->url() + "/commands");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*proxy)->Requests().size(), before);
    }
  }
}

// HTTPS with a client certificate, against a stand-in that requires one from its CA.
class HostApiHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = testing::MakeTestPki(dir_.path()); }

  std::unique_ptr<HostApiServer> StartServer(bool tls12_only = false) {
    HostApiServerOptions options;
    options.cert_file = pki_.server_cert_file;
    options.key_file = pki_.server_key_file;
    options.client_ca_file = pki_.ca_cert_file;
    options.tls12_only = tls12_only;
    options.hosts[kLocalHost] = HostEndpoint{};
    auto s = HostApiServer::Start(options);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  Result<std::unique_ptr<HostApiClient>> Client(const std::string& api, bool https,
                                                const std::string& key) {
    PluginInitConfig cfg;
    cfg.API = api;
    cfg.HTTPS = https;
    cfg.Cert = pki_.client_cert_pem;
    cfg.Key = key;
    return HostApiClient::Create(cfg, &log_.logger());
  }

  TempDir dir_;
  testing::TestPki pki_;
  testing::LogCapture log_;
};

TEST_F(HostApiHttpsTest, PresentsTheClientCertificateFromMemory) {
  auto server = StartServer();
  ScopedEnv roots("SSL_CERT_FILE", pki_.ca_cert_file);
  auto client = Client(server->url(), true, pki_.client_key_pem);
  ASSERT_TRUE(client.ok()) << client.error().message();
  Result<CommandResult> r = (*client)->sendCommand(kLocalHost, "echo over tls");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Result, "over tls\n");
  // Concurrent calls share connections and TLS sessions safely.
  std::vector<std::thread> threads;
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      Result<CommandResult> c = (*client)->sendCommand(kLocalHost, "echo " + std::to_string(i));
      succeeded += c.ok() && c->Result == std::to_string(i) + "\n";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 20);
  // localhost is named by the server certificate as well.
  auto by_name =
      Client("https://localhost:" + std::to_string(server->port()), true, pki_.client_key_pem);
  ASSERT_TRUE(by_name.ok());
  EXPECT_TRUE((*by_name)->sendCommand(kLocalHost, "true").ok());
}

TEST_F(HostApiHttpsTest, RefusesKeyPairsThatDoNotBelongTogether) {
  struct Case {
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {pki_.client_cert_pem, pki_.other_key_pem, "tls: private key does not match public key"},
      {pki_.client_cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"", pki_.client_key_pem, "tls: failed to find any PEM data in certificate input"},
      {pki_.client_cert_pem,
       "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    PluginInitConfig cfg;
    cfg.API = "https://127.0.0.1:1";
    cfg.HTTPS = true;
    cfg.Cert = c.cert;
    cfg.Key = c.key;
    auto client = HostApiClient::Create(cfg, &log_.logger());
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error().message(), StartsWith(c.want));
  }
  // Without https the PEM texts are not read at all.
  PluginInitConfig plain;
  plain.Cert = "garbage";
  EXPECT_TRUE(HostApiClient::Create(plain, &log_.logger()).ok());
}

TEST_F(HostApiHttpsTest, FailsTheExchangeWhenTlsCannotBeEstablished) {
  auto server = StartServer();
  auto old_tls = StartServer(/*tls12_only=*/true);
  struct Case {
    const char* name;
    std::string api;
    bool https;
    bool trust_ca;
  } cases[] = {
      {"no client certificate", server->url(), false, true},
      {"untrusted server", server->url(), true, false},
      {"server below TLS 1.3", old_tls->url(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> roots;
    if (c.trust_ca) roots.emplace("SSL_CERT_FILE", pki_.ca_cert_file);
    auto client = Client(c.api, c.https, pki_.client_key_pem);
    ASSERT_TRUE(client.ok()) << client.error().message();
    Result<CommandResult> r = (*client)->sendCommand(kLocalHost, "true");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), StartsWith("failed to send request: Post \"" + c.api));
  }
  EXPECT_EQ(server->Requests().size(), 0u);
  EXPECT_EQ(old_tls->Requests().size(), 0u);
}

}  // namespace
}  // namespace kyr
