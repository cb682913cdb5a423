// kyr-rsyncctl end to end: the real program, which launches the real plugin through the
// host-side launcher and starts the stand-in host API, copying between the sshd test hosts
// (scripts/test-hosts).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "host/api_server/api_server.h"
#include "testutil/pki.h"
#include "testutil/test_hosts.h"
#include "testutil/testutil.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/subprocess.h"

namespace kyr {
namespace {

using std::chrono::seconds;

std::string Ctl() { return testing::BinDir() + "/kyr-rsyncctl"; }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The rest of the line after the first occurrence of `label`, or "".
std::string After(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// The id from the "task <id>: SRC -> DST" line that copy prints first.
std::string TaskId(const std::string& out) {
  if (!out.starts_with("task ")) return "";
  return out.substr(5, out.find(':') - 5);
}

Json ParseJsonOrFail(const std::string& text) {
  Result<Json> json = ParseJson(text);
  EXPECT_TRUE(json.ok()) << text;
  return json.ok() ? *json : Json();
}

// kyr-rsyncctl in the background, its standard output and error collected together.
class Background {
 public:
  Background(std::vector<std::string> args, std::map<std::string, std::string> env) {
    Pipe pipe = MakePipe().value();
    SubprocessOptions o;
    o.argv = {Ctl()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    o.stdout_to = Redirect::ToFd(pipe.write.get());
    o.stderr_to = Redirect::ToFd(pipe.write.get());
    process_.emplace(Subprocess::Start(o).value());
    pipe.write.Reset();
    reader_ = std::thread([this, fd = std::move(pipe.read)] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        std::lock_guard lock(mu_);
        if (n > 0) output_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Background() { (void)Wait(); }

  pid_t pid() const { return process_->pid(); }
  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  // Waits (a hang guard of two minutes) until the output holds text.
  bool WaitForOutput(const std::string& text) const {
    return testing::Eventually([&] { return Contains(Output(), text); }, seconds(120));
  }
  // Waits for the program to end; kills it after a hang guard of two minutes.
  ExitStatus Wait() {
    if (!status_) {
      if (!testing::Eventually([&] { return !testing::ProcessAlive(pid()); }, seconds(120))) {
        ADD_FAILURE() << "kyr-rsyncctl did not end:\n" << Output();
        process_->Kill();
      }
      status_ = process_->Wait().value();
      reader_.join();
    }
    return *status_;
  }

 private:
  std::optional<Subprocess> process_;
  std::optional<ExitStatus> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;  // Guarded by mu_.
};

class CtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = &testing::RequireTestHosts();
    std::tie(src_root_, dst_root_) = testing::HostDirsFor(*hosts_, dir_.path());
    ASSERT_TRUE(MkdirAll(src_root_ + "/tree/sub dir", 0755).ok());
    testing::WriteTextFile(src_root_ + "/tree/a.txt", "alpha\n");
    testing::WriteTextFile(src_root_ + "/tree/sub dir/ü b.bin", std::string(70000, 'b'));
    // Both accounts write below the destination root.
    ASSERT_TRUE(MkdirAll(dst_root_, 0777).ok());
    std::filesystem::permissions(dst_root_, std::filesystem::perms::all);
    password_file_ = dir_.Join("password");
    ASSERT_TRUE(WriteFileSynced(password_file_, hosts_->dst.password + "\n", 0600).ok());
  }

  void TearDown() override {
    (void)RemoveAll(src_root_);
    (void)RemoveAll(dst_root_);
  }

  std::string WorkDir() const { return dir_.Join("work"); }

  static std::string Side(const testing::TestHost& h, const std::string& user,
                          const std::string& path) {
    return user + "@" + h.host + ":" + std::to_string(h.port) + ":" + path;
  }

  // copy from the source host (logging in with the key) to out on the destination host
  // (logging in with the password from a file).
  std::vector<std::string> KeyToPasswordCopy(const std::string& out) const {
    return {"copy",
            "--work-dir",
            WorkDir(),
            "--src-key",
            hosts_->src.key_path,
            "--dst-password-file",
            password_file_,
            Side(hosts_->src, hosts_->src.key_user, src_root_ + "/tree"),
            Side(hosts_->dst, hosts_->dst.password_user, dst_root_ + "/" + out)};
  }

  testing::ProcessResult Run(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), Ctl());
    testing::ProcessOptions o;
    o.env = std::move(env);
    o.timeout = std::chrono::minutes(3);
    return testing::RunProcess(args, o);
  }

  // A copy of a sparse file of 4 GiB, long to send, running in the background once its
  // first step has begun.
  std::unique_ptr<Background> StartLargeCopy() {
    testing::WriteTextFile(src_root_ + "/tree/big", "");
    EXPECT_EQ(::truncate((src_root_ + "/tree/big").c_str(), 4LL << 30), 0);
    auto copy = std::make_unique<Background>(KeyToPasswordCopy("out"),
                                             std::map<std::string, std::string>{});
    EXPECT_TRUE(copy->WaitForOutput("step 1/2")) << copy->Output();
    return copy;
  }

  testing::TempDir dir_;
  const testing::TestHosts* hosts_ = nullptr;
  std::string src_root_, dst_root_, password_file_;
};

TEST_F(CtlTest, CopiesWithAKeyOrAPasswordOnEitherSide) {
  const testing::TestHost& src = hosts_->src;
  const testing::TestHost& dst = hosts_->dst;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"key-to-password", KeyToPasswordCopy("key-to-password"), {}},
      {"password-to-key",
       {"copy", "--work-dir", WorkDir(), "--dst-key", dst.key_path,
        Side(src, src.password_user, src_root_ + "/tree/"),
        Side(dst, dst.key_user, dst_root_ + "/password-to-key"), "--multiplex"},
       {{"KYR_SRC_PASSWORD", src.password}}},
  };
  std::vector<std::string> ids;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.args.push_back("--verbose");  // The plugin's own log lines must not show a secret either.
    testing::ProcessResult r = Run(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "100% success: task completed successfully")) << r.out;
    EXPECT_TRUE(Contains(r.out, "success after")) << r.out;
    EXPECT_FALSE(Contains(r.out + r.err, src.password)) << "the password was shown";
    EXPECT_EQ(testing::ReadTextFile(dst_root_ + "/" + c.name + "/a.txt"), "alpha\n");
    EXPECT_EQ(testing::ReadTextFile(dst_root_ + "/" + c.name + "/sub dir/ü b.bin"),
              std::string(70000, 'b'));

    const std::string id = TaskId(r.out);
    ASSERT_EQ(id.size(), 36u) << r.out;
    ids.push_back(id);
    const std::string log = testing::ReadTextFile(After(r.out, "task log:  "));
    EXPECT_TRUE(Contains(log, "任务完成: 成功完成所有同步步骤")) << log;
    EXPECT_TRUE(std::filesystem::exists(After(r.out, "task file: ")));
    testing::ProcessResult logs = Run({"logs", id, "--work-dir", WorkDir()});
    EXPECT_EQ(logs.exit_code, 0) << logs.err;
    EXPECT_EQ(logs.out, log);
  }

  testing::ProcessResult list = Run({"list", "--json", "--work-dir", WorkDir()});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  Json listed = ParseJsonOrFail(list.out);
  EXPECT_EQ(listed["total"], 2);
  ASSERT_EQ(listed["tasks"].size(), 2u) << list.out;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed["tasks"][i]["id"], ids[i]);  // In the order of creation.
    EXPECT_EQ(listed["tasks"][i]["status"], "success");
    EXPECT_EQ(listed["tasks"][i]["progress"], 100);
  }
  testing::ProcessResult show = Run({"show", ids[1], "--json", "--work-dir", WorkDir()});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  Json shown = ParseJsonOrFail(show.out);
  EXPECT_EQ(shown, listed["tasks"][1]);
  EXPECT_EQ(shown["src"], src_root_ + "/tree/");
}

TEST_F(CtlTest, CopiesThroughAGivenHostApiOverHttpsWithItsHostIds) {
  const testing::TestPki pki = testing::MakeTestPki(dir_.path());
  testing::WriteTextFile(dir_.Join("api.crt"), pki.client_cert_pem);
  testing::WriteTextFile(dir_.Join("api.key"), pki.client_key_pem);
  HostApiServerOptions options;
  options.cert_file = pki.server_cert_file;
  options.key_file = pki.server_key_file;
  options.client_ca_file = pki.ca_cert_file;
  const testing::TestHost& src = hosts_->src;
  options.hosts[9] = HostEndpoint{};  // This machine.
  options.hosts[7] = HostEndpoint{false, src.key_user, src.host, src.port, src.key_path, ""};
  Result<std::unique_ptr<HostApiServer>> api = HostApiServer::Start(options);
  ASSERT_TRUE(api.ok()) << api.error().message();

  std::vector<std::string> args = KeyToPasswordCopy("out");
  args.insert(args.end(), {"--api", (*api)->url(), "--api-cert", dir_.Join("api.crt"), "--api-key",
                           dir_.Join("api.key"), "--work-host-id", "9", "--src-host-id", "7",
                           "--dst-host-id", "8"});
  testing::ProcessResult r = Run(args, {{"SSL_CERT_FILE", pki.ca_cert_file}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(testing::ReadTextFile(dst_root_ + "/out/a.txt"), "alpha\n");
  // The key was staged on the work host and the size asked of the source host, by their ids.
  std::vector<std::string> calls;
  for (const RecordedRequest& req : (*api)->Requests()) {
    calls.push_back(req.target + " " + ParseJsonOrFail(req.body)["host_id"].dump());
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"/actions 9", "/commands 7"}));
  // The plugin's configuration holds the API's private key: owner-only, like the work directory.
  using std::filesystem::perms;
  EXPECT_EQ(std::filesystem::status(WorkDir() + "/plugin.config").permissions() & perms::all,
            perms::owner_read | perms::owner_write);
  EXPECT_EQ(std::filesystem::status(WorkDir()).permissions() & perms::all, perms::owner_all);
}

TEST_F(CtlTest, AWrongPasswordFailsTheCopyAndShowsTheTasksError) {
  const std::string wrong = "not-the-password-4711";
  std::vector<std::string> args = KeyToPasswordCopy("out");
  args.erase(args.begin() + 5, args.begin() + 7);  // No password file: the environment's.
  testing::ProcessResult r = Run(args, {{"KYR_DST_PASSWORD", wrong}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "failed after")) << r.out;
  EXPECT_TRUE(Contains(r.out, "error:     step2 error: rsync exited with error: ")) << r.out;
  EXPECT_FALSE(Contains(r.out + r.err, wrong)) << "the password was shown";

  testing::ProcessResult show = Run({"show", TaskId(r.out), "--json", "--work-dir", WorkDir()});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_EQ(ParseJsonOrFail(show.out)["status"], "failed");
}

TEST_F(CtlTest, CtrlCCancelsTheTaskAndALaterInvocationRetriesIt) {
  std::unique_ptr<Background> copy = StartLargeCopy();
  const std::string id = TaskId(copy->Output());
  ASSERT_FALSE(id.empty()) << copy->Output();
  // Reads the work directory beside the running copy and ends by itself with the task.
  Background follow({"logs", "--follow", id, "--work-dir", WorkDir()}, {});

  ASSERT_EQ(::kill(copy->pid(), SIGINT), 0);
  EXPECT_EQ(copy->Wait().code, 130) << copy->Output();
  EXPECT_TRUE(Contains(copy->Output(), "cancelling task " + id)) << copy->Output();
  EXPECT_TRUE(Contains(copy->Output(), "cancelled after")) << copy->Output();
  EXPECT_TRUE(Contains(copy->Output(), "error:     cancelled during step1")) << copy->Output();
  EXPECT_EQ(follow.Wait().code, 0) << follow.Output();
  EXPECT_TRUE(Contains(follow.Output(), "任务在STEP 1被取消")) << follow.Output();

  testing::ProcessResult show = Run({"show", id, "--json", "--work-dir", WorkDir()});
  ASSERT_EQ(show.exit_code, 0) << show.err;
  Json cancelled = ParseJsonOrFail(show.out);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], "cancelled during step1");

  ASSERT_EQ(::truncate((src_root_ + "/tree/big").c_str(), 1 << 20), 0);
  testing::ProcessResult retry = Run({"retry", id, "--work-dir", WorkDir()});
  EXPECT_EQ(retry.exit_code, 0) << retry.out << retry.err;
  EXPECT_TRUE(Contains(retry.out, "task " + id + " success after")) << retry.out;
  EXPECT_EQ(std::filesystem::file_size(dst_root_ + "/out/big"), 1u << 20);
}

TEST_F(CtlTest, ASecondInvocationIsRefusedWhileTheFirstRuns) {
  std::unique_ptr<Background> copy = StartLargeCopy();
  for (const char* command : {"list", "copy"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, "--work-dir", WorkDir()};
    if (std::string(command) == "copy") args = KeyToPasswordCopy("second");
    testing::ProcessResult second = Run(args);
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_EQ(second.err, "kyr-rsyncctl: work directory " + WorkDir() +
                              " is in use by another kyr-rsyncctl (pid " +
                              std::to_string(copy->pid()) + ")\n");
  }
  // Ctrl-C twice: the copy leaves at once, and the work directory is free again. The plugin is
  // held still meanwhile, so that the cancel cannot end the copy before the second Ctrl-C.
  int plugin = 0;
  for (const auto& [pid, name] : testing::DescendantProcesses(copy->pid())) {
    if (name == "kyr-rsync") plugin = pid;
  }
  ASSERT_NE(plugin, 0) << "the copy's plugin is not running";
  ASSERT_EQ(::kill(plugin, SIGSTOP), 0);
  ASSERT_EQ(::kill(copy->pid(), SIGINT), 0);
  ASSERT_TRUE(copy->WaitForOutput("press Ctrl-C again")) << copy->Output();
  ASSERT_EQ(::kill(copy->pid(), SIGINT), 0);
  (void)copy->WaitForOutput("leaving at once");  // Asserted below, once the copy has ended.
  ASSERT_EQ(::kill(plugin, SIGCONT), 0);
  EXPECT_EQ(copy->Wait().code, 130) << copy->Output();
  EXPECT_TRUE(Contains(copy->Output(), "leaving at once")) << copy->Output();
  testing::ProcessResult list = Run({"list", "--json", "--work-dir", WorkDir()});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(ParseJsonOrFail(list.out)["total"], 1);
}

// Bad input needs no test hosts: every case fails before a transfer could start.
class CtlInputTest : public ::testing::Test {
 protected:
  testing::ProcessResult Run(std::vector<std::string> args,
                             std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), Ctl());
    testing::ProcessOptions o;
    o.env = std::move(env);
    o.unset_env = {"KYR_SRC_PASSWORD", "KYR_DST_PASSWORD"};
    return testing::RunProcess(args, o);
  }

  testing::TempDir dir_;
};

TEST_F(CtlInputTest, BadInputIsRefusedWithAClearErrorAndItsExitStatus) {
  const std::string work = dir_.Join("work");
  testing::WriteTextFile(dir_.Join("id.pub"), "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA test\n");
  testing::WriteTextFile(dir_.Join("key"), "-----BEGIN OPENSSH PRIVATE KEY-----\nx\n");
  testing::WriteTextFile(dir_.Join("empty"), "\n");
  const std::string key = dir_.Join("key");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string message;
  } cases[] = {
      {{}, {}, 2, "Usage: kyr-rsyncctl COMMAND"},
      {{"frobnicate"}, {}, 2, "unknown command frobnicate"},
      {{"copy", "u@h:/a"}, {}, 2, "want SRC and DST"},
      {{"copy", "/local", "u@h:/b"}, {}, 2, "\"/local\" is not user@host[:port]:path"},
      {{"copy", "u@h:0:/a", "u@h:/b"}, {}, 2, "port 0 is not in 1..65535"},
      {{"copy", "u@h:/a", "u@h:/b"},
       {},
       2,
       "no login for the source host: give --src-key FILE or --src-password-file FILE, or set "
       "KYR_SRC_PASSWORD"},
      {{"copy", "--src-key", key, "u@h:/a", "u@h:/b"}, {}, 2, "no login for the destination host"},
      {{"copy", "--src-key", dir_.Join("missing"), "u@h:/a", "u@h:/b"},
       {},
       2,
       "cannot read --src-key file: "},
      {{"copy", "--dst-key", dir_.Join("id.pub"), "--src-key", key, "u@h:/a", "u@h:/b"},
       {},
       2,
       "holds no private key"},
      {{"copy", "--src-key", key, "--dst-password-file", dir_.Join("empty"), "u@h:/a", "u@h:/b"},
       {},
       2,
       "is empty"},
      {{"copy", "--src-key", key, "--src-password-file", dir_.Join("empty"), "u@h:/a", "u@h:/b"},
       {},
       2,
       "give --src-key or --src-password-file, not both"},
      {{"copy", "--mode", "mirror", "u@h:/a", "u@h:/b"}, {}, 2, "--mode must be copy or sync"},
      {{"copy", "--src-host-id", "7", "u@h:/a", "u@h:/b"}, {}, 2, "--src-host-id needs --api"},
      {{"list", "--bogus"}, {}, 2, "unknown option --bogus"},
      {{"list", "extra"}, {}, 2, "takes no arguments"},
      {{"logs", "../../etc/passwd", "--work-dir", work}, {}, 2, "invalid task id"},
      {{"show", "no-such-task", "--work-dir", work},
       {},
       1,
       "cannot show task no-such-task: task not found"},
      {{"delete", "no-such-task", "--work-dir", work},
       {},
       1,
       "failed to delete task: task no-such-task not found"},
      {{"retry", "no-such-task", "--work-dir", work},
       {},
       1,
       "failed to retry task: task no-such-task not found"},
      {{"logs", "no-such-task", "--work-dir", work}, {}, 1, "no task no-such-task in " + work},
      {{"list", "--work-dir", work, "--plugin", "/bin/false"},
       {},
       4,
       "the plugin failed to start: plugin exited before we could connect"},
  };
  for (const Case& c : cases) {
    std::string text;
    for (const std::string& a : c.args) text += a + " ";
    SCOPED_TRACE(text);
    testing::ProcessResult r = Run(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CtlInputTest, EveryCommandHasHelp) {
  for (const char* command : {"copy", "retry", "list", "show", "delete", "logs"}) {
    SCOPED_TRACE(command);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{command, "--help"}, std::vector<std::string>{"help", command}}) {
      testing::ProcessResult r = Run(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("Usage: kyr-rsyncctl " + std::string(command) + " ")) << r.out;
    }
  }
  testing::ProcessResult overview = Run({"--help"});
  EXPECT_EQ(overview.exit_code, 0);
  EXPECT_TRUE(Contains(overview.out, "Exit statuses:")) << overview.out;
}

}  // namespace
}  // namespace kyr
