#include "host/harness/plugin_harness.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testutil/testutil.h"
#include "utils/base64.h"
#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr::host {

std::string PluginProgram() { return testing::BinDir() + "/kyr-rsync"; }

void WriteConfig(const std::string& path, const std::string& api_url, const std::string& work_dir) {
  testing::WriteTextFile(
      path, Base64Encode(R"({"api":)" + Quote(api_url) + R"(,"work_dir":)" + Quote(work_dir) +
                         R"(,"work_host":)" + std::to_string(kWorkHostId) + "}"));
}

Result<std::unique_ptr<HostApiServer>> StartHostApi(const std::string& work,
                                                    HostApiServerOptions options) {
  Result<std::unique_ptr<HostApiServer>> api = HostApiServer::Start(std::move(options));
  // The configuration is written only when the server started. It goes to <work>/config and names
  // <work>/work as the work directory, which is where the tests later look for task files.
  if (api.ok()) WriteConfig(work + "/config", (*api)->url(), work + "/work");
  return api;
}

RsyncHost KeyLogin(uint64_t id, const testing::TestHost& host) {
  // A key login carries the key path and an empty password. A password login is the mirror image:
  // empty key path, the password filled in.
  return {id, host.host, host.port, host.key_user, "privateKey", host.key_path, ""};
}

RsyncHost PasswordLogin(uint64_t id, const testing::TestHost& host) {
  return {id, host.host, host.port, host.password_user, "password", "", host.password};
}

Result<std::unique_ptr<RunningPlugin>> RunningPlugin::Launch(Options options) {
  std::unique_ptr<RunningPlugin> plugin(new RunningPlugin());
  LaunchOptions o;
  o.argv = {PluginProgram(), "--config", options.config_path};
  o.env = std::move(options.env);
  // This is set after the caller's variables are moved in, so it replaces any entry of the same
  // name in options.env.
  o.env["PLUGIN_UNIX_SOCKET_DIR"] = options.socket_dir;
  o.auto_mtls = options.auto_mtls;
  o.on_stderr_line = [](std::string_view) {};
  // The plugin is heap-allocated, so this raw pointer stays valid after the unique_ptr is moved
  // out to the caller. Only standard output is kept; stderr lines are dropped by the empty handler
  // above.
  RunningPlugin* self = plugin.get();
  o.on_stdio = [self](plugin::StdioData::Channel channel, std::string_view data) {
    if (channel != plugin::StdioData::STDOUT) return;
    std::lock_guard lock(self->mu_);
    self->stdout_.append(data);
  };
  Result<std::unique_ptr<PluginClient>> client = PluginClient::Launch(std::move(o));
  if (!client.ok()) return client.error();
  plugin->client_ = std::move(client).value();
  Result<std::unique_ptr<Rsync>> rsync = plugin->client_->Dispense<Rsync>();
  if (!rsync.ok()) return rsync.error();
  plugin->rsync_ = std::move(rsync).value();
  return plugin;
}

std::string RunningPlugin::Stdout() const {
  std::lock_guard lock(mu_);
  return stdout_;
}

size_t RunningPlugin::StdoutCount(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t count = 0;
  // The search restarts one character after each hit, so overlapping occurrences count: "aa" in
  // "aaa" gives 2.
  for (size_t at = stdout_.find(text); at != std::string::npos; at = stdout_.find(text, at + 1)) {
    ++count;
  }
  return count;
}

bool RunningPlugin::WaitForStdout(std::string_view text, size_t times,
                                  std::chrono::milliseconds limit) const {
  return testing::Eventually([&] { return StdoutCount(text) >= times; }, limit);
}

RsyncTaskInfo WaitForTask(Rsync& rsync, const std::string& id,
                          const std::function<bool(const RsyncTaskInfo&)>& pred,
                          std::chrono::milliseconds limit) {
  // If the predicate never holds within `limit`, the last view read is returned anyway, so callers
  // must check the field they waited for. If no query ever succeeded, a default-constructed view
  // comes back.
  RsyncTaskInfo last;
  testing::Eventually(
      [&] {
        Result<RsyncTaskInfo> view = rsync.QueryTask({id});
        if (!view.ok()) return false;
        last = *view;
        return pred(last);
      },
      limit);
  return last;
}

bool TaskEnded(const RsyncTaskInfo& task) {
  return task.Status == "success" || task.Status == "failed" || task.Status == "cancelled";
}

std::map<std::string, Result<TaskInfo>> ReadTaskFiles(const std::string& task_dir) {
  std::map<std::string, Result<TaskInfo>> files;
  Result<std::vector<std::string>> names = ListDir(task_dir);
  // A missing or unreadable directory gives an empty map, not an error.
  if (!names.ok()) return files;
  for (const std::string& name : *names) {
    // The name must end in ".json", so the plugin's "task-<id>.json.tmp" files are not read.
    if (fnmatch("task-*.json", name.c_str(), FNM_PATHNAME) != 0) continue;
    Result<std::string> text = ReadFile(task_dir + "/" + name);
    // A file that cannot be read is still listed, with its read error in place of a record.
    files.emplace(name, text.ok() ? DecodeTaskFile(*text) : Result<TaskInfo>(text.error()));
  }
  return files;
}

void MakeSparseFile(const std::string& path, int64_t size) {
  // The stream creates or empties the file; truncate then extends it to `size` without writing any
  // data.
  std::ofstream(path).close();
  if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("cannot size " + path);
}

void MakeSparseTree(const std::string& dir, int files, int64_t size) {
  if (!MkdirAll(dir + "/d", 0755).ok()) throw std::runtime_error("cannot make " + dir);
  char name[16];
  for (int i = 0; i < files; ++i) {
    // For example, i = 7 gives "/d/f00007". Five digits keep the names in numeric order up to
    // 99999 files.
    std::snprintf(name, sizeof name, "/d/f%05d", i);
    MakeSparseFile(dir + name, size);
  }
}

}  // namespace kyr::host
