/*
 * Launches a plugin program as a child process, reads its handshake line from standard output,
 * connects a gRPC channel to the Unix socket it names, and later stops it. Launch drives Impl
 * through Start, ReadHandshake and Connect in that order; if the handshake or the connection
 * fails, it calls Abandon instead. Abandon kills the process and appends the last lines of its
 * standard error to the error. Background threads read standard error into a bounded tail, drain
 * standard output after the handshake, wait for the exit and relay the plugin's streamed stdio,
 * sharing mu_, exited_ and one wake pipe. Stop tears them down in a fixed order and returns the
 * same result on every call.
 */
#include "host/plugin_client/launcher.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "host/plugin_client/log_line.h"
#include "host/plugin_client/mux_dialer.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "plugin/tls.h"
#include "utils/fs.h"

namespace kyr::host {
namespace {

// How long Stop gives the plugin to exit after Shutdown before it kills it.
constexpr auto kExitWait = std::chrono::seconds(2);
// How long Stop waits for the plugin's output to end once it has exited (a child it left
// behind could hold its pipes open).
constexpr auto kOutputDrainWait = std::chrono::seconds(1);
// A hang guard for the Shutdown call, which the plugin never answers.
constexpr auto kShutdownCallLimit = std::chrono::seconds(10);
// Lines of the plugin's standard error kept to explain a failed launch.
constexpr size_t kStderrTail = 20;

std::string JoinVersions(const std::vector<int>& versions) {
  std::string out;
  // Joins with commas and no spaces: {1, 2} gives "1,2", and an empty list gives an empty string.
  for (int v : versions) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// Waits for data on fd or on wake; true when fd has something (data, end or error).
bool WaitReadable(int fd, int wake, int timeout_ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n;
  while ((n = ::poll(p, 2, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  // True whenever fd reported an event, even if the wake end fired too; false on timeout, poll
  // failure or a wake alone. The wake byte is never read, so once it is written every later call
  // returns false as soon as fd has nothing left.
  return p[0].revents != 0 || p[1].revents == 0;
}

// The plugin's program with this process's environment plus what a host sets.
SubprocessOptions ProcessOptions(const LaunchOptions& opts,
                                 const std::optional<Certificate>& host_cert) {
  SubprocessOptions sp;
  sp.argv = opts.argv;
  sp.unset_env = opts.unset_env;
  // The cookie and the port range are set before opts.env is copied in, so an entry such as
  // PLUGIN_MAX_PORT in opts.env replaces the value set here.
  sp.env[opts.cookie_key] = opts.cookie_value;
  sp.env["PLUGIN_MIN_PORT"] = "10000";
  sp.env["PLUGIN_MAX_PORT"] = "25000";
  sp.env["PLUGIN_PROTOCOL_VERSIONS"] = JoinVersions(opts.versions);
  // Only the certificate goes to the plugin; its private key stays in host_cert_ for the client
  // side of TLS.
  if (host_cert) sp.env["PLUGIN_CLIENT_CERT"] = host_cert->cert_pem;
  if (opts.multiplex) sp.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
  for (const auto& [name, value] : opts.env) sp.env[name] = value;
  sp.stdout_to = Redirect::ToPipe();
  sp.stderr_to = Redirect::ToPipe();
  return sp;
}

}  // namespace

std::string_view PluginCookie() { return KYR_PLUGIN_COOKIE; }

class PluginClient::Impl {
 public:
  // Wakes any reader still blocked in WaitReadable; without this, a join could wait until the
  // plugin's pipes close.
  ~Impl() {
    WakeReaders();
    if (stdout_thread_.joinable()) stdout_thread_.join();
    if (stderr_thread_.joinable()) stderr_thread_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  Status Start(LaunchOptions options);
  Result<HandshakeInfo> ReadHandshake();
  Status Connect(const HandshakeInfo& info);
  Result<ExitStatus> Stop();
  // Kills the process after a failed launch and explains the failure with its stderr.
  Error Abandon(const Error& why);

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pid_t pid() const { return pid_; }

 private:
  void ReadStderr();
  void DrainStdout();
  void WaitForExit();
  void WakeReaders();
  std::optional<ExitStatus> AwaitExit(std::chrono::milliseconds timeout);
  std::shared_ptr<grpc::ChannelCredentials> Credentials(const HandshakeInfo& info) const;
  void StreamStdio();

  LaunchOptions opts_;
  std::optional<Certificate> host_cert_;
  std::optional<Subprocess> process_;
  pid_t pid_ = -1;
  UniqueFd stdout_, stderr_, wake_read_, wake_write_;
  std::thread stdout_thread_, stderr_thread_, waiter_, stdio_thread_;

  std::unique_ptr<MuxDialer> dialer_;
  std::shared_ptr<grpc::Channel> channel_;
  grpc::ClientContext broker_ctx_, stdio_ctx_;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_stub_;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_stub_;
  // Set by the first Stop or by Abandon; later Stop calls return it unchanged.
  std::optional<Result<ExitStatus>> stopped_;
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::condition_variable exited_;
  std::optional<ExitStatus> exit_;       // Guarded by mu_.
  std::deque<std::string> stderr_tail_;  // Guarded by mu_.
  // Counts the stderr and stdout reader threads still running; Stop and Abandon wait for it to
  // reach zero.
  int readers_running_ = 0;              // Guarded by mu_.
};

Status PluginClient::Impl::Start(LaunchOptions options) {
  opts_ = std::move(options);
  // The certificate is made before the process starts because its PEM has to go into the
  // environment.
  if (opts_.auto_mtls) {
    Result<Certificate> cert = GenerateCertificate("kyr-rsync host");
    if (!cert.ok()) return Error::Wrap("failed to generate client certificate", cert.error());
    host_cert_ = std::move(cert).value();
  }
  SubprocessOptions sp = ProcessOptions(opts_, host_cert_);
  // The wake pipe exists before any reader thread, so every reader can watch it from its first
  // poll.
  Result<Pipe> wake = MakePipe();
  if (!wake.ok()) return wake.error();
  wake_read_ = std::move(wake.value().read);
  wake_write_ = std::move(wake.value().write);
  Result<Subprocess> process = Subprocess::Start(sp);
  if (!process.ok()) return Error::Wrap("failed to start plugin", process.error());
  process_.emplace(std::move(process).value());
  pid_ = process_->pid();
  stdout_ = std::move(process_->stdout_pipe());
  stderr_ = std::move(process_->stderr_pipe());
  // Set without the lock because no reader thread exists yet; ReadHandshake later adds the stdout
  // drainer under mu_.
  readers_running_ = 1;
  stderr_thread_ = std::thread([this] { ReadStderr(); });
  waiter_ = std::thread([this] { WaitForExit(); });
  return Status();
}

Result<HandshakeInfo> PluginClient::Impl::ReadHandshake() {
  std::string buf;
  auto deadline = std::chrono::steady_clock::now() + opts_.handshake_timeout;
  size_t eol;
  while ((eol = buf.find('\n')) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each wait gets only the time left: with 60000 ms allowed and 59200 ms spent, the next poll
    // waits at most 800 ms.
    if (left.count() <= 0 ||
        !WaitReadable(stdout_.get(), wake_read_.get(), static_cast<int>(left.count()))) {
      return Error("timeout while waiting for plugin to start");
    }
    char chunk[4096];
    ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 is end of file: the plugin closed stdout, normally by exiting, before it wrote a
    // full line.
    if (n <= 0) return Error("plugin exited before we could connect");
    buf.append(chunk, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Locked because the stderr thread may be decrementing the same count at the same time.
    ++readers_running_;
  }
  // From here on stdout is read and dropped, so the plugin never blocks on a full pipe; any bytes
  // after the first newline in buf are dropped as well.
  stdout_thread_ = std::thread([this] { DrainStdout(); });
  return ParseHandshakeLine(std::string_view(buf).substr(0, eol), opts_.versions, opts_.multiplex);
}

std::shared_ptr<grpc::ChannelCredentials> PluginClient::Impl::Credentials(
    const HandshakeInfo& info) const {
  if (!host_cert_) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  // The plugin's certificate from the handshake is the only trusted root; the host's certificate
  // and key are presented as the client certificate.
  ssl.pem_root_certs = info.server_cert_pem;
  ssl.pem_private_key = host_cert_->key_pem;
  ssl.pem_cert_chain = host_cert_->cert_pem;
  return grpc::SslCredentials(ssl);
}

Status PluginClient::Impl::Connect(const HandshakeInfo& info) {
  if (info.network != "unix") return Error("unsupported network " + info.network);
  // With auto_mtls the plugin must send a certificate, since Credentials uses it as the sole trust
  // root.
  if (host_cert_ && info.server_cert_pem.empty()) {
    return Error("the plugin did not send a certificate for mutual TLS");
  }
  std::string target = info.address;
  // In multiplex mode gRPC dials the dialer's private local socket, and each connection to it
  // becomes a stream over one connection to info.address.
  if (opts_.multiplex) {
    Result<std::unique_ptr<MuxDialer>> dialer = MuxDialer::Dial(info.address);
    if (!dialer.ok()) return dialer.error();
    dialer_ = std::move(dialer).value();
    target = dialer_->local_path();
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  if (host_cert_) args.SetSslTargetNameOverride("localhost");
  channel_ = grpc::CreateCustomChannel("unix:" + target, Credentials(info), args);
  // Creating the channel does not connect; this waits up to connect_timeout for the first
  // connection.
  if (!channel_->WaitForConnected(std::chrono::system_clock::now() + opts_.connect_timeout)) {
    return Error("failed to connect to the plugin at " + info.address);
  }
  broker_stub_ = plugin::GRPCBroker::NewStub(channel_);
  // The broker stream stays open until Stop; broker_ctx_ and broker_stub_ are members so that they
  // outlive the call.
  broker_ = broker_stub_->StartStream(&broker_ctx_);
  stdio_stub_ = plugin::GRPCStdio::NewStub(channel_);
  stdio_thread_ = std::thread([this] { StreamStdio(); });
  return Status();
}

void PluginClient::Impl::StreamStdio() {
  auto reader = stdio_stub_->StreamStdio(&stdio_ctx_, google::protobuf::Empty());
  plugin::StdioData data;
  while (reader->Read(&data)) {
    if (data.data().empty()) continue;
    if (opts_.on_stdio) {
      opts_.on_stdio(data.channel(), data.data());
    } else {
      // Without a callback, STDERR chunks go to the host's standard error and every other channel
      // goes to standard output.
      int fd = data.channel() == plugin::StdioData::STDERR ? STDERR_FILENO : STDOUT_FILENO;
      (void)WriteAll(fd, data.data());
    }
  }
  grpc::Status s = reader->Finish();
  // A plugin without the stream earns a warning; a stream ended by stopping is no news.
  if (!stopping_ && (s.error_code() == grpc::StatusCode::UNAVAILABLE ||
                     s.error_code() == grpc::StatusCode::UNIMPLEMENTED)) {
    (void)WriteAll(STDERR_FILENO, "[WARN]  kyr-rsync host: plugin does not stream stdio: " +
                                      s.error_message() + "\n");
  }
}

void PluginClient::Impl::ReadStderr() {
  std::string buf;
  // The callback or the default output runs outside mu_; only the tail update takes the lock.
  auto deliver = [this](std::string line) {
    if (opts_.on_stderr_line) {
      opts_.on_stderr_line(line);
    } else {
      (void)WriteAll(STDERR_FILENO, FormatPluginLogLine(line, "kyr-rsync") + "\n");
    }
    std::lock_guard lock(mu_);
    stderr_tail_.push_back(std::move(line));
    // Keeps at most kStderrTail (20) lines: the 21st line pushes out the first.
    if (stderr_tail_.size() > kStderrTail) stderr_tail_.pop_front();
  };
  char chunk[4096];
  while (WaitReadable(stderr_.get(), wake_read_.get(), -1)) {
    ssize_t n = ::read(stderr_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    // Delivers each complete line and keeps any trailing fragment: chunks "a\nb" then "c\n"
    // deliver "a" and then "bc".
    for (size_t eol; (eol = buf.find('\n')) != std::string::npos; buf.erase(0, eol + 1)) {
      deliver(buf.substr(0, eol));
    }
  }
  // A last line without a line feed is still delivered when the pipe ends.
  if (!buf.empty()) deliver(buf);
  std::lock_guard lock(mu_);
  --readers_running_;
  exited_.notify_all();
}

void PluginClient::Impl::DrainStdout() {
  char chunk[4096];
  while (WaitReadable(stdout_.get(), wake_read_.get(), -1)) {
    ssize_t n = ::read(stdout_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  std::lock_guard lock(mu_);
  --readers_running_;
  exited_.notify_all();
}

void PluginClient::Impl::WaitForExit() {
  Result<ExitStatus> status = process_->Wait(Subprocess::Leftovers::kKill);
  std::lock_guard lock(mu_);
  // A failed Wait still records a default status, so AwaitExit callers are released.
  exit_ = status.ok() ? *status : ExitStatus{};
  exited_.notify_all();
}

std::optional<ExitStatus> PluginClient::Impl::AwaitExit(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  exited_.wait_for(lock, timeout, [this] { return exit_.has_value(); });
  return exit_;
}

void PluginClient::Impl::WakeReaders() {
  if (wake_write_.valid()) (void)!::write(wake_write_.get(), "x", 1);
}

Result<ExitStatus> PluginClient::Impl::Stop() {
  if (stopped_) return *stopped_;
  // Set before any cancellation so StreamStdio does not warn about the stream it is about to lose.
  stopping_ = true;
  if (broker_) {
    broker_ctx_.TryCancel();
    (void)broker_->Finish();
  }
  if (channel_) {
    auto controller = plugin::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    // The call ends only when the plugin drops the connection or the 10 s deadline passes.
    ctx.set_deadline(std::chrono::system_clock::now() + kShutdownCallLimit);
    plugin::Empty empty;
    (void)controller->Shutdown(&ctx, empty, &empty);  // Never answered: the plugin stops.
  }
  stdio_ctx_.TryCancel();
  // Joined before the broker, the channel and the dialer are released, so the thread is done with
  // them.
  if (stdio_thread_.joinable()) stdio_thread_.join();
  broker_.reset();
  channel_.reset();
  if (dialer_) dialer_->Close();
  // The plugin gets kExitWait (2 s) to exit by itself after Shutdown; only then is it killed and
  // awaited for up to a minute.
  std::optional<ExitStatus> status = AwaitExit(kExitWait);
  if (!status) {
    process_->Kill();
    status = AwaitExit(std::chrono::minutes(1));
  }
  {
    std::unique_lock lock(mu_);
    // Lets the readers deliver the last output; any reader still running after 1 s is released by
    // the wake byte written next.
    exited_.wait_for(lock, kOutputDrainWait, [this] { return readers_running_ == 0; });
  }
  WakeReaders();
  if (!status)
    return *(stopped_ = Error("plugin process " + std::to_string(pid_) + " did not end"));
  return *(stopped_ = *status);
}

Error PluginClient::Impl::Abandon(const Error& why) {
  process_->Kill();
  (void)AwaitExit(std::chrono::minutes(1));
  {
    std::unique_lock lock(mu_);
    exited_.wait_for(lock, kOutputDrainWait, [this] { return readers_running_ == 0; });
  }
  WakeReaders();
  std::string detail;
  std::lock_guard lock(mu_);
  // Puts each kept line on its own indented line: a tail of "panic: x" and "exit 2" yields "<why>;
  // plugin stderr:\n  panic: x\n  exit 2".
  for (const std::string& line : stderr_tail_) detail += "\n  " + line;
  stopped_ = why;
  return detail.empty() ? why : Error(why.message() + "; plugin stderr:" + detail);
}

Result<std::unique_ptr<PluginClient>> PluginClient::Launch(LaunchOptions options) {
  auto impl = std::make_unique<Impl>();
  // A failed Start leaves no launched process behind, so its error is returned directly.
  if (Status s = impl->Start(std::move(options)); !s.ok()) return s.error();
  Result<HandshakeInfo> info = impl->ReadHandshake();
  if (!info.ok()) return impl->Abandon(info.error());
  if (Status s = impl->Connect(*info); !s.ok()) return impl->Abandon(s.error());
  std::unique_ptr<PluginClient> client(new PluginClient(std::move(impl)));
  client->handshake_ = std::move(info).value();
  client->pid_ = client->impl_->pid();
  client->channel_ = client->impl_->channel();
  return client;
}

PluginClient::PluginClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PluginClient::~PluginClient() { (void)Stop(); }

Result<ExitStatus> PluginClient::Stop() {
  // Drops this object's reference first; Impl then releases its own, so only channels held by
  // dispensed clients remain.
  channel_.reset();
  return impl_->Stop();
}

}  // namespace kyr::host
