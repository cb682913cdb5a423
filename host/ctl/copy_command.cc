// copy and retry: the commands that run a task and follow it until it ends.
#include <cstdlib>

#include "host/ctl/cli.h"
#include "host/ctl/commands.h"
#include "host/ctl/endpoint.h"
#include "host/ctl/follow.h"
#include "host/ctl/session.h"
#include "host/ctl/terminal_text.h"
#include "host/ctl/workdir.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr::ctl {
namespace {

// The host ids the stand-in host API knows the two sides by.
constexpr uint64_t kStandInSrcId = 2;
constexpr uint64_t kStandInDstId = 3;

constexpr const char* kCopyDescription =
    R"(Copies the tree at SRC to DST through the kyr-rsync plugin and follows the task until it
ends. SRC and DST are user@host[:port]:path. The plugin first pulls the source into a cache in
the work directory on this machine (step 1), then pushes the cache to the destination
(step 2). DST receives the contents of the source directory and is made identical to it:
files in DST that the source does not have are deleted.

Each side logs in with a private key (--src-key, --dst-key) or with a password, read from a
file (--src-password-file, --dst-password-file) or from the environment variable
KYR_SRC_PASSWORD or KYR_DST_PASSWORD, never from the command line.

On a terminal a progress bar shows the percent over both steps, the step, the rate and the
last log line; otherwise one line is printed per change. Ctrl-C cancels the task and waits
until it has stopped; a second Ctrl-C leaves at once. The exit status is 0 when the copy
succeeded, 1 when it failed, 130 when it was cancelled with Ctrl-C.)";

constexpr const char* kRetryDescription =
    R"(Runs a failed or cancelled task of the work directory again, from the start, and follows
it like copy: progress, Ctrl-C, summary and exit status.)";

// One side of a copy as the command line gives it.
struct Side {
  const char* role;    // "source"
  const char* prefix;  // "src": the options are --src-key, ...
  const char* env;     // "KYR_SRC_PASSWORD"
  std::string key;
  std::string password_file;
  std::string host_id;
};

// The path of a private key file that can be read, made absolute for the plugin.
Result<std::string> CheckKeyFile(const Side& side) {
  const std::string option = std::string("--") + side.prefix + "-key";
  Result<std::string> path = AbsolutePath(side.key);
  if (!path.ok()) return path.error();
  Result<std::string> text = ReadFile(*path);
  if (!text.ok()) return Error("cannot read " + option + " file: " + text.error().message());
  if (text->find("PRIVATE KEY-----") == std::string::npos) {
    return Error(option + " " + side.key + " holds no private key (a public key file?)");
  }
  return *path;
}

Result<std::string> ReadPasswordFile(const Side& side) {
  const std::string option = std::string("--") + side.prefix + "-password-file";
  Result<std::string> text = ReadFile(side.password_file);
  if (!text.ok()) return Error("cannot read " + option + " file: " + text.error().message());
  std::string password = *text;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) {
    password.pop_back();
  }
  if (password.empty()) return Error(option + " " + side.password_file + " is empty");
  return password;
}

// Fills in how host logs in: with a key, or with a password from a file or the environment.
Status SetLogin(const Side& side, const std::optional<std::string>& env_password, RsyncHost& host) {
  if (!side.key.empty() && !side.password_file.empty()) {
    return Error(std::string("give --") + side.prefix + "-key or --" + side.prefix +
                 "-password-file, not both");
  }
  if (!side.key.empty()) {
    Result<std::string> key = CheckKeyFile(side);
    if (!key.ok()) return key.error();
    host.AuthMode = "privateKey";
    host.KeyPath = *key;
    return Status();
  }
  host.AuthMode = "password";
  if (!side.password_file.empty()) {
    Result<std::string> password = ReadPasswordFile(side);
    if (!password.ok()) return password.error();
    host.Password = *password;
    return Status();
  }
  if (env_password && !env_password->empty()) {
    host.Password = *env_password;
    return Status();
  }
  return Error(std::string("no login for the ") + side.role + " host: give --" + side.prefix +
               "-key FILE or --" + side.prefix + "-password-file FILE, or set " + side.env);
}

Status FillHost(const Endpoint& e, const Side& side, const std::optional<std::string>& env_password,
                uint64_t id, RsyncHost& host) {
  host.ID = id;
  host.Host = e.host;
  host.Port = e.port;
  host.User = e.user;
  return SetLogin(side, env_password, host);
}

// The host id of a side: from the option with a real host API, fixed with the stand-in.
Result<uint64_t> HostId(const Side& side, bool real_api, uint64_t stand_in_id) {
  if (side.host_id.empty()) return stand_in_id;
  const std::string option = std::string(side.prefix) + "-host-id";
  if (!real_api) return Error("--" + option + " needs --api");
  return ParseHostId(option, side.host_id);
}

// Where the stand-in runs the commands of the host (the size probe).
HostEndpoint StandInEndpoint(const RsyncHost& h) {
  return HostEndpoint{false, h.User, h.Host, static_cast<int>(h.Port), h.KeyPath, h.Password};
}

Result<RsyncCreateTaskRequest> MakeRequest(const std::vector<std::string>& args, const Side& src,
                                           const Side& dst, const EnvPasswords& passwords,
                                           const std::string& mode, bool real_api) {
  if (mode != "copy" && mode != "sync") {
    return Error("--mode must be copy or sync, not " + Quote(mode));
  }
  Result<Endpoint> from = ParseEndpoint(args[0]);
  if (!from.ok()) return from.error();
  Result<Endpoint> to = ParseEndpoint(args[1]);
  if (!to.ok()) return to.error();
  Result<uint64_t> src_id = HostId(src, real_api, kStandInSrcId);
  if (!src_id.ok()) return src_id.error();
  Result<uint64_t> dst_id = HostId(dst, real_api, kStandInDstId);
  if (!dst_id.ok()) return dst_id.error();
  RsyncCreateTaskRequest request{from->path, {}, to->path, {}, mode};
  if (Status s = FillHost(*from, src, passwords.src, *src_id, request.SrcHost); !s.ok()) {
    return s.error();
  }
  if (Status s = FillHost(*to, dst, passwords.dst, *dst_id, request.DstHost); !s.ok()) {
    return s.error();
  }
  return request;
}

int FollowAndReport(Session& session, const std::string& id, Console& console) {
  Result<FollowResult> followed = FollowTask(session.rsync(), id, console);
  if (!followed.ok()) return FailCall(console, followed.error());
  return ReportOutcome(*followed, session.work_dir(), console);
}

void AddCopyOptions(CommandLine& cl, std::string* mode, Side* src, Side* dst) {
  cl.Option("mode", "copy|sync", mode,
            "copy sends every file again; sync sends only files that differ (default copy)");
  for (Side* side : {src, dst}) {
    const std::string p = side->prefix;
    const std::string host = std::string(" the ") + side->role + " host";
    cl.Option(p + "-key", "FILE", &side->key, "log in to" + host + " with this private key");
    cl.Option(p + "-password-file", "FILE", &side->password_file,
              "log in to" + host + " with the password in FILE");
    cl.Option(p + "-host-id", "N", &side->host_id, "the host API's id of" + host + ", with --api");
  }
}

}  // namespace

EnvPasswords TakeEnvPasswords() {
  EnvPasswords passwords;
  for (auto [name, target] : {std::pair{"KYR_SRC_PASSWORD", &passwords.src},
                              std::pair{"KYR_DST_PASSWORD", &passwords.dst}}) {
    if (const char* value = std::getenv(name)) {
      *target = value;
      ::unsetenv(name);
    }
  }
  return passwords;
}

int RunCopy(const std::vector<std::string>& args, const EnvPasswords& passwords, Console& console) {
  Interrupts::Install().SetLeaveAfter(2);  // The first Ctrl-C cancels the task.
  CommandLine cl("copy", "[options] SRC DST", kCopyDescription);
  Side src{"source", "src", "KYR_SRC_PASSWORD", "", "", ""};
  Side dst{"destination", "dst", "KYR_DST_PASSWORD", "", "", ""};
  std::string mode = "copy";
  PluginFlags plugin_flags;
  AddCopyOptions(cl, &mode, &src, &dst);
  AddPluginFlags(cl, &plugin_flags);
  if (std::optional<int> done = cl.ParseOrExit(args, console)) return *done;
  if (cl.args().size() != 2) return cl.UsageError(console, "want SRC and DST");
  Result<RsyncCreateTaskRequest> request =
      MakeRequest(cl.args(), src, dst, passwords, mode, !plugin_flags.api.empty());
  if (!request.ok()) return cl.UsageError(console, request.error().message());

  int code = kExitOk;
  std::unique_ptr<Session> session =
      StartPlugin(cl, plugin_flags, console, &code,
                  {{request->SrcHost.ID, StandInEndpoint(request->SrcHost)},
                   {request->DstHost.ID, StandInEndpoint(request->DstHost)}});
  if (!session) return code;
  Result<RsyncCreateTaskResponse> created = session->rsync().CreateTask(*request);
  if (!created.ok()) return FailCall(console, created.error(), "cannot create the task");
  console.Out("task " + created->ID + ": " + PrintableText(cl.args()[0]) + " -> " +
              PrintableText(cl.args()[1]) + " (" + mode + ")");
  return FollowAndReport(*session, created->ID, console);
}

int RunRetry(const std::vector<std::string>& args, Console& console) {
  Interrupts::Install().SetLeaveAfter(2);  // The first Ctrl-C cancels the task.
  CommandLine cl("retry", "[options] ID", kRetryDescription);
  PluginFlags plugin_flags;
  AddPluginFlags(cl, &plugin_flags);
  if (std::optional<int> done = cl.ParseOrExit(args, console)) return *done;
  if (cl.args().size() != 1) return cl.UsageError(console, "want the ID of one task");
  const std::string& id = cl.args()[0];

  int code = kExitOk;
  std::unique_ptr<Session> session = StartPlugin(cl, plugin_flags, console, &code);
  if (!session) return code;
  if (Status retried = session->rsync().RetryTask({id}); !retried.ok()) {
    return FailCall(console, retried.error());
  }
  console.Out("task " + id + ": retrying");
  return FollowAndReport(*session, id, console);
}

}  // namespace kyr::ctl
