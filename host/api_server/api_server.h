// A stand-in for the host application's HTTP API, for tests and the demo.
//
// POST /actions carries out "file_move" actions (copy or move files on the host named by
// `host_id` into `dest` under `name`, owner-only permissions; with `cover` false an existing
// file is kept and the action still succeeds), POST /commands runs a shell command on the host
// named by `host_id` (bash -c on this machine, or ssh to a test host with the options the plugin
// uses) and answers with its output. Answers have the shape {"code":0,"message":"ok","data":...}.
//
// HTTP or HTTPS; over HTTPS every client must present a certificate that chains to the
// configured CA. Every response sets a session cookie when the request did not carry one, and
// every request is recorded, so tests can check headers, bodies and cookies. Tests can replace
// the answer of an endpoint by a canned one (status, content type, body) or make it hang until
// released, to drive a client through its failure paths over a real socket.
//
// Thread-safety: every method may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kyr {

// Where the commands of one host id run.
struct HostEndpoint {
  bool local = true;  // bash -c on this machine; otherwise ssh with the fields below.
  std::string user;
  std::string host;
  int port = 0;          // 0: the ssh default.
  std::string key_path;  // Log in with this private key, or
  std::string password;  // with this password (through sshpass, never on a command line).
};

// Parses "local" or "user@host[:port],key=PATH" or "user@host[:port],password-file=PATH" (the
// password is read from the file, a trailing line feed dropped).
Result<HostEndpoint> ParseHostEndpoint(std::string_view spec);

struct HostApiServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port.
  // HTTPS when cert_file is set: the server's certificate chain and key, and the CA that client
  // certificates must chain to (required in HTTPS mode).
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;
  bool tls12_only = false;  // Refuse TLS 1.3 (tests of a client's minimum version).
  std::map<uint64_t, HostEndpoint> hosts;
};

// An answer given instead of the normal handling of an endpoint.
struct CannedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  bool hang = false;  // Hold the request until ReleaseHanging or Stop, then answer as above.
};

struct RecordedRequest {
  std::string method;
  std::string target;  // As sent: a path, or an absolute URL when sent to a proxy.
  std::string content_type;
  std::string accept;
  std::string user_agent;
  std::string cookie;
  std::string body;
  int remote_port = -1;  // The client's port: one per connection.
};

class HostApiServer {
 public:
  static constexpr const char* kCookieName = "kyr_session";

  // Binds, starts serving on a thread of its own and returns once requests are accepted.
  static Result<std::unique_ptr<HostApiServer>> Start(HostApiServerOptions options);
  ~HostApiServer();  // Stops.
  HostApiServer(const HostApiServer&) = delete;
  HostApiServer& operator=(const HostApiServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://...".
  std::string url() const;

  void SetHost(uint64_t id, HostEndpoint endpoint);
  // Answers every request to path ("/actions", "/commands") with reply until cleared with
  // nullopt.
  void SetReply(const std::string& path, std::optional<CannedReply> reply);
  // Lets every hanging request answer.
  void ReleaseHanging();
  // Number of requests currently held by a hanging reply.
  int hanging() const;
  std::vector<RecordedRequest> Requests() const;
  // Stops serving: hanging requests are released, the thread joined. Idempotent; called by one
  // thread at a time.
  void Stop();

 private:
  explicit HostApiServer(HostApiServerOptions options);

  void Route();
  void Record(const httplib::Request& req);
  bool AnswerCanned(const std::string& path, httplib::Response& res);
  void HandleActions(const httplib::Request& req, httplib::Response& res);
  void HandleCommands(const httplib::Request& req, httplib::Response& res);
  std::optional<HostEndpoint> FindHost(uint64_t id) const;
  void SetSessionCookie(const httplib::Request& req, httplib::Response& res);

  // Constant after Start.
  const HostApiServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> listen_ended_ = false;  // Set by thread_ when it stops listening.

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::map<uint64_t, HostEndpoint> hosts_;      // Guarded by mu_.
  std::map<std::string, CannedReply> replies_;  // Guarded by mu_.
  std::vector<RecordedRequest> requests_;       // Guarded by mu_.
  uint64_t release_generation_ = 0;             // Guarded by mu_.
  int hanging_ = 0;                             // Guarded by mu_.
  uint64_t sessions_ = 0;                       // Guarded by mu_.
  bool stopping_ = false;                       // Guarded by mu_.
};

}  // namespace kyr
