#include "host/api_server/api_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <charconv>
#include <chrono>

#include "model/hostapi.h"
#include "utils/fs.h"
#include "utils/shell_quote.h"
#include "utils/strings.h"
#include "utils/subprocess.h"

namespace kyr {
namespace {

// Each hanging canned reply holds one worker until released, so the pool size also bounds how many
// requests can hang at once.
constexpr int kWorkerThreads = 64;  // Enough for every concurrent caller of the tests.

// Copies or moves each source into dest (under `name` when given), owner-only; an existing
// target is kept unless cover is "true". Arguments: op cover dest name sources...
constexpr const char* kFileMoveScript = R"(set -e
op=$1 cover=$2 dest=$3 name=$4
shift 4
umask 077
for src in "$@"; do
  target="$dest/${name:-$(basename -- "$src")}"
  if [ -e "$target" ] && [ "$cover" != true ]; then continue; fi
  if [ "$op" = cut ]; then mv -f -- "$src" "$target"; else cp -f -- "$src" "$target"; fi
  chmod 600 -- "$target"
done)";

struct CommandOutcome {
  // Stays -1 when the child could not be started or its status could not be read. output then
  // carries the error message, if any.
  int exit_code = -1;
  std::string output;  // Standard output and error, interleaved as written.
};

// The argv that runs `remote` as one command line on host over ssh, with the options the
// plugin's transfers use; a password goes to sshpass through the environment only.
std::vector<std::string> SshArgv(const HostEndpoint& host, const std::string& remote) {
  std::vector<std::string> argv;
  // sshpass -e takes the password from the SSHPASS environment variable.
  if (!host.password.empty()) argv = {"sshpass", "-e"};
  argv.push_back("ssh");
  if (host.port > 0) argv.insert(argv.end(), {"-p", std::to_string(host.port)});
  if (!host.key_path.empty()) argv.insert(argv.end(), {"-i", host.key_path});
  if (!host.user.empty()) argv.insert(argv.end(), {"-l", host.user});
  // "--" ends ssh's options, so the host cannot be read as an option. ParseHostEndpoint also
  // rejects hosts starting with '-'.
  argv.insert(argv.end(), {"-o", "StrictHostKeyChecking=accept-new", "--", host.host, remote});
  return argv;
}

// Runs argv on host: directly for this machine, else over ssh.
CommandOutcome RunOnHost(const HostEndpoint& host, const std::vector<std::string>& argv) {
  SubprocessOptions opts;
  opts.argv = argv;
  if (!host.local) {
    std::string remote;
    // ssh hands a single string to the remote shell, which splits it again, so each word is quoted
    // and joined with spaces to arrive as the same argv.
    for (const auto& word : argv) remote += (remote.empty() ? "" : " ") + shellQuote(word);
    opts.argv = SshArgv(host, remote);
    if (!host.password.empty()) opts.env["SSHPASS"] = host.password;
  }
  Result<Pipe> made = MakePipe();
  if (!made.ok()) return {-1, made.error().message()};
  Pipe output = std::move(made).value();
  opts.stdout_to = Redirect::ToFd(output.write.get());
  // Both streams share one write end, so output keeps the order in which the child wrote.
  opts.stderr_to = Redirect::ToFd(output.write.get());
  Result<Subprocess> child = Subprocess::Start(opts);
  output.write.Reset();  // The child holds the only write end now: end of file when it exits.
  if (!child.ok()) return {-1, child.error().message()};
  CommandOutcome outcome;
  // The output is read to end of file before Wait, so a child writing more than the pipe holds
  // cannot stall against the wait.
  outcome.output = ReadToEnd(output.read.get());
  Result<ExitStatus> status = child.value().Wait(Subprocess::Leftovers::kKill);
  outcome.exit_code = status.ok() ? status->code : -1;
  return outcome;
}

// Returns the operation as a fresh "cut" or "copy" for the script's $1. Checks run in order, so a
// move with name "x" and two sources fails only at the last check.
Result<std::string> CheckFileMove(const FileMove& move) {
  if (move.Type != "copy" && move.Type != "cut") {
    return Error("invalid type " + Quote(move.Type) + ": want \"copy\" or \"cut\"");
  }
  if (move.Sources.empty()) return Error("no sources");
  if (move.Dest.empty()) return Error("no dest");
  if (!move.Name.empty() && move.Sources.size() != 1) {
    return Error("a name needs exactly one source");
  }
  return move.Type == "cut" ? std::string("cut") : std::string("copy");
}

void AnswerJson(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// {"code":400,"message":"..."} for a request the stand-in cannot carry out at all.
void AnswerBadRequest(httplib::Response& res, const std::string& message) {
  JsonWriter w;
  w.BeginObject();
  w.IntField("code", 400);
  w.StringField("message", message);
  w.EndObject();
  AnswerJson(res, 400, w.Take());
}

bool SetUpTls(SSL_CTX& ctx, const HostApiServerOptions& o, std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.cert_file.c_str()) != 1) {
    *error = "cannot load server certificate " + o.cert_file;
  } else if (SSL_CTX_use_PrivateKey_file(&ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
             SSL_CTX_check_private_key(&ctx) != 1) {
    *error = "cannot load server key " + o.key_file;
  } else if (o.client_ca_file.empty() ||
             SSL_CTX_load_verify_locations(&ctx, o.client_ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load client CA " + o.client_ca_file;
  }
  // The first failing step above has already set *error. An empty client_ca_file counts as a
  // failure, so TLS always requires a client CA.
  if (!error->empty()) return false;
  SSL_CTX_set_client_CA_list(&ctx, SSL_load_client_CA_file(o.client_ca_file.c_str()));
  // Clients without a certificate fail the handshake.
  SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Sessions of verified clients can be resumed only with a session id context.
  static constexpr unsigned char kSessionContext[] = "kyr-hostapi";
  // sizeof minus one leaves out the terminating NUL.
  SSL_CTX_set_session_id_context(&ctx, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  // With tls12_only both the minimum and the maximum are TLS 1.2.
  if (o.tls12_only) SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION);
  return true;
}

}  // namespace

// Accepts "local", giving a default HostEndpoint, or [user@]host[:port],key=PATH or
// [user@]host[:port],password-file=PATH. For example, "u@h:2222,key=/k" gives user u, host h, port
// 2222 and key_path /k. A spec without the comma option is rejected.
Result<HostEndpoint> ParseHostEndpoint(std::string_view spec) {
  if (spec == "local") return HostEndpoint{};
  HostEndpoint h;
  h.local = false;
  size_t comma = spec.find(',');
  std::string_view target = spec.substr(0, comma);
  std::string_view option = comma == std::string_view::npos ? "" : spec.substr(comma + 1);
  if (size_t at = target.find('@'); at != std::string_view::npos) {
    h.user = target.substr(0, at);
    target.remove_prefix(at + 1);
  }
  // The last colon separates the port, which must be all digits and positive, so "h:0" and "h:2x"
  // are both rejected.
  if (size_t colon = target.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = target.substr(colon + 1);
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), h.port);
    if (ec != std::errc() || end != port.data() + port.size() || h.port <= 0) {
      return Error("invalid port in host " + Quote(spec));
    }
    target = target.substr(0, colon);
  }
  h.host = target;
  if (h.host.empty() || h.host[0] == '-') return Error("invalid host in " + Quote(spec));
  if (option.starts_with("key=")) {
    h.key_path = option.substr(4);
  } else if (option.starts_with("password-file=")) {
    Result<std::string> password = ReadFile(std::string(option.substr(14)));
    if (!password.ok()) return password.error();
    h.password = *password;
    // Trailing line feeds and carriage returns are removed, so a password file ending in a newline
    // yields the bare password.
    while (!h.password.empty() && (h.password.back() == '\n' || h.password.back() == '\r')) {
      h.password.pop_back();
    }
  } else {
    return Error("want key=PATH or password-file=PATH after the host in " + Quote(spec));
  }
  return h;
}

HostApiServer::HostApiServer(HostApiServerOptions options)
    : options_(std::move(options)), hosts_(options_.hosts) {}

HostApiServer::~HostApiServer() { Stop(); }

Result<std::unique_ptr<HostApiServer>> HostApiServer::Start(HostApiServerOptions options) {
  std::unique_ptr<HostApiServer> s(new HostApiServer(std::move(options)));
  const HostApiServerOptions& o = s->options_;
  std::string tls_error;
  if (o.cert_file.empty()) {
    s->server_ = std::make_unique<httplib::Server>();
  } else {
    s->server_ = std::make_unique<httplib::SSLServer>(
        [&](SSL_CTX& ctx) { return SetUpTls(ctx, o, &tls_error); });
  }
  if (!s->server_->is_valid()) {
    // tls_error is filled by SetUpTls when it fails while the TLS server is being constructed.
    return Error("host API stand-in: " + (tls_error.empty() ? "invalid server" : tls_error));
  }
  s->server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  s->server_->set_keep_alive_max_count(1000);
  // Up to 1000 requests per connection, and an idle connection is closed after 2 seconds.
  s->server_->set_keep_alive_timeout(2);
  // A reply goes out in more than one write; without this, Nagle's algorithm holds the body back
  // until the client's delayed acknowledgement, some 40 ms per request.
  s->server_->set_tcp_nodelay(true);
  s->Route();
  if (o.port == 0) {
    // With port 0 the system picks a free port. A result of 0 or less from either bind means
    // failure.
    s->port_ = s->server_->bind_to_any_port(o.address);
  } else if (s->server_->bind_to_port(o.address, o.port)) {
    s->port_ = o.port;
  } else {
    s->port_ = -1;
  }
  if (s->port_ <= 0) {
    return Error("host API stand-in: cannot listen on " + o.address + ":" + std::to_string(o.port));
  }
  // The thread captures raw pointers because s itself is returned to the caller. listen_ended_ is
  // what Stop watches.
  s->thread_ = std::thread([server = s->server_.get(), ended = &s->listen_ended_] {
    server->listen_after_bind();
    *ended = true;
  });
  return s;
}

std::string HostApiServer::url() const {
  return std::string(options_.cert_file.empty() ? "http://" : "https://") + options_.address + ":" +
         std::to_string(port_);
}

void HostApiServer::Route() {
  // One catch-all route, so that every request is recorded with its body, including requests
  // for unknown paths or in proxy form.
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    SetSessionCookie(req, res);
    // Canned replies take precedence over the real handlers, including for /actions and /commands.
    if (AnswerCanned(req.path, res)) return;
    if (req.path == "/actions") {
      HandleActions(req, res);
    } else if (req.path == "/commands") {
      HandleCommands(req, res);
    } else {
      res.status = 404;
    }
  });
}

void HostApiServer::Record(const httplib::Request& req) {
  // Absent headers are recorded as empty strings. The lock is needed because handlers run
  // concurrently on pool threads.
  RecordedRequest r{req.method,
                    req.target,
                    req.get_header_value("Content-Type"),
                    req.get_header_value("Accept"),
                    req.get_header_value("User-Agent"),
                    req.get_header_value("Cookie"),
                    req.body,
                    req.remote_port};
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

void HostApiServer::SetSessionCookie(const httplib::Request& req, httplib::Response& res) {
  if (req.get_header_value("Cookie").find(std::string(kCookieName) + "=") != std::string::npos) {
    return;
  }
  uint64_t session;
  {
    std::lock_guard lock(mu_);
    // Sessions are numbered s1, s2 and so on from one counter under mu_, so each new session gets
    // a distinct value.
    session = ++sessions_;
  }
  res.set_header("Set-Cookie",
                 std::string(kCookieName) + "=s" + std::to_string(session) + "; Path=/; HttpOnly");
}

bool HostApiServer::AnswerCanned(const std::string& path, httplib::Response& res) {
  std::unique_lock lock(mu_);
  auto it = replies_.find(path);
  if (it == replies_.end()) return false;
  // The reply is copied so the lock can be dropped before answering, while SetReply may change the
  // map.
  CannedReply reply = it->second;
  if (reply.hang) {
    // The generation is captured on entry, so only a release after this request began waits frees
    // it: entry at 3 wakes when ReleaseHanging makes it 4. Stop also frees it.
    const uint64_t generation = release_generation_;
    ++hanging_;
    released_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
    --hanging_;
  }
  lock.unlock();
  res.status = reply.status;
  // A reply with neither a body nor a type sends only its status.
  if (!reply.body.empty() || !reply.content_type.empty()) {
    res.set_content(reply.body, reply.content_type.c_str());
  }
  return true;
}

std::optional<HostEndpoint> HostApiServer::FindHost(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  // A copy is returned, so the caller uses it without the lock while SetHost may replace the
  // entry.
  return it->second;
}

void HostApiServer::HandleActions(const httplib::Request& req, httplib::Response& res) {
  Result<HostAction> request = DecodeJsonText<HostAction>(req.body);
  if (!request.ok()) return AnswerBadRequest(res, request.error().message());
  // The answer echoes the request. Failures go into action.Data with Code 1 under HTTP 200, and
  // only undecodable JSON gets a 400.
  ActionResponse answer{0, "ok", *request};
  Action& action = answer.Data.Action;
  std::optional<HostEndpoint> host = FindHost(request->HostID);
  Result<FileMove> move = DecodeJsonText<FileMove>(action.Data);
  Result<std::string> op = move.ok() ? CheckFileMove(*move) : Result<std::string>(move.error());
  if (action.Name != "file_move") {
    action.Data = "unsupported action " + Quote(action.Name);
  } else if (!host) {
    action.Data = "unknown host " + std::to_string(request->HostID);
  } else if (!op.ok()) {
    action.Data = "invalid file_move data: " + op.error().message();
  } else {
    // "file_move" becomes the script's $0, and op, cover, dest, name and the sources follow as $1
    // onward. An empty name makes the script use each source's basename.
    std::vector<std::string> argv = {"bash",      "-c",      kFileMoveScript,
                                     "file_move", *op,       move->Cover ? "true" : "false",
                                     move->Dest,  move->Name};
    argv.insert(argv.end(), move->Sources.begin(), move->Sources.end());
    CommandOutcome outcome = RunOnHost(*host, argv);
    action.Result = outcome.exit_code == 0;
    action.Data = action.Result ? "" : std::string(TrimSpace(outcome.output));
  }
  if (!action.Result) {
    answer.Code = 1;
    answer.Message = "action failed";
  }
  AnswerJson(res, 200, *ToJSONString(answer));
}

void HostApiServer::HandleCommands(const httplib::Request& req, httplib::Response& res) {
  Result<Command> request = DecodeJsonText<Command>(req.body);
  if (!request.ok()) return AnswerBadRequest(res, request.error().message());
  std::optional<HostEndpoint> host = FindHost(request->HostID);
  // Unlike actions, an unknown host here is a 400.
  if (!host) return AnswerBadRequest(res, "unknown host " + std::to_string(request->HostID));
  CommandOutcome outcome = RunOnHost(*host, {"bash", "-c", request->Line});
  CommandResponse answer{0, "ok", {request->HostID, outcome.output}};
  if (outcome.exit_code != 0) {
    // Code carries the exit status, or -1 when the command could not be run, and the output is
    // returned either way.
    answer.Code = outcome.exit_code;
    answer.Message = "exit status " + std::to_string(outcome.exit_code);
  }
  AnswerJson(res, 200, *ToJSONString(answer));
}

void HostApiServer::SetHost(uint64_t id, HostEndpoint endpoint) {
  std::lock_guard lock(mu_);
  hosts_[id] = std::move(endpoint);
}

void HostApiServer::SetReply(const std::string& path, std::optional<CannedReply> reply) {
  std::lock_guard lock(mu_);
  if (reply) {
    replies_[path] = std::move(*reply);
  } else {
    // A nullopt removes the canned reply, so the path goes back to the normal routing.
    replies_.erase(path);
  }
}

void HostApiServer::ReleaseHanging() {
  {
    std::lock_guard lock(mu_);
    // Every request hanging now is released. Later requests to a hanging reply wait for the next
    // release.
    ++release_generation_;
  }
  released_.notify_all();
}

int HostApiServer::hanging() const {
  std::lock_guard lock(mu_);
  return hanging_;
}

std::vector<RecordedRequest> HostApiServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// stopping_ frees every hanging handler first. A second call, such as from the destructor, returns
// at the joinable check because the thread was already joined.
void HostApiServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  // The server's stop() does nothing before its thread has begun to listen, so it is repeated
  // until the thread has ended; stopping right after the start would otherwise hang.
  if (!thread_.joinable()) return;
  while (!listen_ended_) {
    server_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  thread_.join();
}

}  // namespace kyr
