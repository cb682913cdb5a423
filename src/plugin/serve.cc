#include "plugin/serve.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "plugin/broker.h"
#include "plugin/controller.h"
#include "plugin/framework_logger.h"
#include "plugin/frontend.h"
#include "plugin/health.h"
#include "plugin/interrupts.h"
#include "plugin/reflection.h"
#include "plugin/stdio.h"
#include "plugin/tls.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {
namespace {

// The organization name of the plugin's generated certificate.
constexpr std::string_view kCertificateOrganization = "kyr-rsync";
// How long the frame waits for the gRPC server to stop before it leaves it behind: a call stuck
// in the task service must not keep the process from exiting within the host's 2 seconds.
constexpr auto kServerStopWait = std::chrono::milliseconds(1200);

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The server side of automatic mutual TLS.
struct ServerTls {
  Certificate cert;
  std::string client_roots;  // PEM of the certificates that clients must chain to.
};

// nullopt when the host did not ask for mutual TLS. An error is fatal (exit status 2).
Result<std::optional<ServerTls>> SetUpTls(FrameworkLogger& log) {
  std::string client_cert = Getenv("PLUGIN_CLIENT_CERT");
  if (client_cert.empty()) return std::optional<ServerTls>();
  log.Info("configuring server automatic mTLS");
  ServerTls tls;
  tls.client_roots = ReadCertificatePool(client_cert);
  if (tls.client_roots.empty()) {
    log.Error("client cert provided but failed to parse", "cert", client_cert);
    // An empty pool must refuse every client. Trust a certificate whose key is thrown away
    // instead of leaving the roots empty, which a TLS library may read as "use the defaults".
    Result<Certificate> nobody = GenerateCertificate(kCertificateOrganization);
    if (!nobody.ok()) {
      log.Error("failed to generate server certificate", "error", nobody.error());
      return nobody.error();
    }
    tls.client_roots = nobody->cert_pem;
  }
  Result<Certificate> cert = GenerateCertificate(kCertificateOrganization);
  if (!cert.ok()) {
    log.Error("failed to generate server certificate", "error", cert.error());
    return cert.error();
  }
  if (Status s = LoadCertificate(*cert); !s.ok()) {
    log.Error("failed to parse server certificate", "error", s.error());
    return s.error();
  }
  tls.cert = std::move(cert).value();
  return std::optional<ServerTls>(std::move(tls));
}

std::shared_ptr<grpc::ServerCredentials> Credentials(const std::optional<ServerTls>& tls) {
  if (!tls) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = tls->client_roots;
  opts.pem_key_cert_pairs.push_back({tls->cert.key_pem, tls->cert.cert_pem});
  return grpc::SslServerCredentials(opts);
}

// When serving ends, and why.
class StopSignal {
 public:
  // The first call wins; failure is the error that ended serving, if any.
  void Stop(std::optional<Error> failure = std::nullopt) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    failure_ = std::move(failure);
    cv_.notify_all();
  }
  std::optional<Error> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopped_; });
    return failure_;
  }
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;          // Guarded by mu_.
  std::optional<Error> failure_;  // Guarded by mu_.
};

// Everything that lives while the plugin serves, in one shared object: a server whose stop is
// held up by a stuck call is left behind with it instead of being destroyed under the call.
// The members are set by the main thread before the server starts and only read afterwards;
// the parts that threads share (logger, broker, health, hub, stop signals) lock themselves.
struct Serving {
  explicit Serving(int err_fd) : log(err_fd) {}
  ~Serving() {
    interrupts.Stop();
    hub.Close();
    if (capture) capture->Stop();
  }

  FrameworkLogger log;
  GRPCBroker broker;
  HealthService health;
  StdioHub hub;
  StopSignal stop;
  StopSignal server_stopped;
  InterruptWatcher interrupts;
  std::unique_ptr<StdioCapture> capture;
  std::unique_ptr<Frontend> frontend;
  std::string multiplex_text;  // PLUGIN_MULTIPLEX_GRPC as the host set it.
  std::optional<ServerTls> tls;
  std::shared_ptr<ServiceList> service_list = std::make_shared<ServiceList>();
  std::vector<std::unique_ptr<grpc::Service>> services;
  PluginSet plugins;
  std::unique_ptr<grpc::Server> server;
};

// The framework services first, then every plugin's. An error means "protocol init".
Status RegisterServices(Serving& s, grpc::ServerBuilder& builder) {
  s.health.SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  builder.RegisterService(&s.health);
  s.services.push_back(NewReflectionV1Alpha(s.service_list));
  s.services.push_back(NewReflectionV1(s.service_list));
  s.services.push_back(std::make_unique<GRPCBrokerService>(s.broker));
  s.services.push_back(std::make_unique<ControllerService>([&s] { s.stop.Stop(); }));
  s.capture->Start(s.hub, s.log);
  s.services.push_back(std::make_unique<StdioService>(s.hub));
  for (const auto& service : s.services) builder.RegisterService(service.get());
  builder.SetOption(FillServiceListOption(s.service_list));
  for (auto& [name, plugin] : s.plugins) {
    auto* grpc_plugin = dynamic_cast<GRPCPlugin*>(plugin.get());
    if (grpc_plugin == nullptr) return Error(Quote(name) + " is not a GRPC-compatible plugin");
    if (Status st = grpc_plugin->GRPCServer(&s.broker, builder); !st.ok()) {
      return Error("error registering " + Quote(name) + ": " + st.error().message());
    }
  }
  return Status();
}

// Waits until serving ends, then stops the server and removes the socket.
void ServeUntilStopped(const std::shared_ptr<Serving>& s) {
  if (std::optional<Error> failure = s->stop.Wait()) s->log.Error("grpc server", "error", *failure);
  // Stop at once: the listener closes, connections close and calls in progress are cancelled.
  std::thread([s] {
    s->server->Shutdown(std::chrono::system_clock::now());
    s->server_stopped.Stop();
  }).detach();
  s->frontend->Close();
  if (!s->server_stopped.WaitFor(kServerStopWait)) {
    s->log.Warn("gRPC server did not stop in time; leaving its calls behind");
  }
}

// The socket, automatic mutual TLS and the capture pipes. Returns the exit status when
// start-up ends here.
std::optional<int> Prepare(Serving& s, const ServeConfig& config) {
  s.multiplex_text = Getenv("PLUGIN_MULTIPLEX_GRPC");
  bool multiplex = ParseBoolText(s.multiplex_text).value_or(false);
  Result<std::unique_ptr<Frontend>> frontend = OpenFrontend(multiplex, s.log);
  if (!frontend.ok()) {
    s.log.Error("plugin init error", "error", frontend.error());
    return 0;
  }
  s.frontend = std::move(frontend).value();
  Result<std::optional<ServerTls>> tls = SetUpTls(s.log);
  if (!tls.ok()) return 2;
  s.tls = std::move(tls).value();
  Result<std::unique_ptr<StdioCapture>> capture = StdioCapture::Create();
  if (!capture.ok()) {
    (void)WriteAll(config.err_fd, "Error preparing plugin: " + capture.error().message() + "\n");
    return 1;
  }
  s.capture = std::move(capture).value();
  return std::nullopt;
}

// The gRPC server behind the frontend, with every service. Returns the exit status when
// start-up ends here.
std::optional<int> StartServer(const std::shared_ptr<Serving>& s, const ServeConfig& config) {
  std::unique_ptr<grpc::ServerBuilder> builder = config.grpc_server();
  builder->AddListeningPort(s->frontend->GRPCAddress(), Credentials(s->tls));
  if (Status st = RegisterServices(*s, *builder); !st.ok()) {
    s->log.Error("protocol init", "error", st.error());
    return 0;
  }
  s->server = builder->BuildAndStart();
  if (!s->server) {
    s->log.Error("plugin init error", "error",
                 Error("failed to start the gRPC server on " + s->frontend->GRPCAddress()));
    return 0;
  }
  if (Status st = s->frontend->Start(*s->server, [s](Error e) { s->stop.Stop(std::move(e)); });
      !st.ok()) {
    s->log.Error("plugin init error", "error", st.error());
    s->stop.Stop();
    ServeUntilStopped(s);
    return 0;
  }
  return std::nullopt;
}

// Counts interrupts, sends the program's own output to the host and prints the handshake line.
// The first two come before the line, so that a host acting on it at once finds them in place.
void Announce(Serving& s, const ServeConfig& config, int version) {
  if (Status st = s.interrupts.Start(s.log); !st.ok()) {
    s.log.Warn("cannot watch interrupt signals", "error", st.error());
  }
  if (Status st = s.capture->Redirect(); !st.ok()) {
    s.log.Warn("cannot capture the program's output", "error", st.error());
  }
  s.log.Debug("plugin address", "network", "unix", "address", s.frontend->address());
  HandshakeLine line;
  line.app_version = version;
  line.network = "unix";
  line.address = s.frontend->address();
  if (s.tls) line.server_cert = Base64Encode(s.tls->cert.cert_der, /*pad=*/false);
  line.multiplex_field = !s.multiplex_text.empty();
  // On the standard output the process received at start.
  (void)WriteAll(config.out_fd, FormatHandshakeLine(line) + "\n");
}

}  // namespace

std::unique_ptr<grpc::ServerBuilder> DefaultGRPCServer() {
  return std::make_unique<grpc::ServerBuilder>();
}

int Serve(const ServeConfig& config) {
  // The cookie proves that the host started us; then the protocol version.
  if (!CookieMatches(config.handshake)) {
    (void)WriteAll(config.err_fd, kCookieRefusal);
    return 1;
  }
  const int offered[] = {config.handshake.protocol_version};
  int version =
      NegotiateProtocolVersion(Getenv("PLUGIN_PROTOCOL_VERSIONS"), offered, config.err_fd);
  auto s = std::make_shared<Serving>(config.err_fd);
  s->plugins = config.plugins;
  if (std::optional<int> early_exit = Prepare(*s, config)) return *early_exit;
  if (std::optional<int> early_exit = StartServer(s, config)) return *early_exit;
  Announce(*s, config, version);
  ServeUntilStopped(s);
  return 0;
}

}  // namespace kyr
