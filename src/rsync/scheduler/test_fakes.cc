/*
 * Plays back scripted transfers for the scheduler tests. Each transport call is recorded first.
 * Play then copies the script for its key under the mutex and runs it outside the lock, so a
 * transfer blocked on a gate never holds up Script or Calls().
 */
#include "rsync/scheduler/test_fakes.h"

#include "testutil/testutil.h"
#include "utils/fs.h"

namespace kyr::testing {

Status FakeTransport::SyncFromRemote(std::stop_token cancel, const TaskHost& host,
                                     const std::string& remote_path, const std::string& local_path,
                                     const std::string&, const ProgressCallback& progress) {
  Result<std::vector<std::string>> names = ListDir(local_path);
  // local_was_empty is true when the cache cannot be listed or holds no entries at the moment the
  // pull starts.
  Record({"pull", local_path, remote_path, host, !names.ok() || names->empty()});
  return Play("pull:" + remote_path, cancel, local_path, progress);
}

Status FakeTransport::Play(const std::string& key, std::stop_token cancel, const std::string& local,
                           const ProgressCallback& progress) {
  FakeTransfer t;
  {
    std::lock_guard lock(mu_);
    if (auto it = scripts_.find(key); it != scripts_.end()) t = it->second;
  }
  if (cancel.stop_requested()) return Error("failed to start rsync: context canceled");
  if (t.effect) {
    t.effect(local);
  } else if (key.starts_with("pull:")) {
    // Without an effect, a pull still leaves one file, so the cache is never empty afterwards.
    WriteTextFile(local + "/data.txt", "hello\n");
  }
  for (const auto& [percent, line] : t.reports) progress(percent, line);
  if (t.clock != nullptr) t.clock->Advance(t.takes);
  if (t.gate && !t.gate->Wait(cancel)) {
    if (t.hold_after_cancel) t.hold_after_cancel->WaitOpen();
    return Error("rsync exited with error: signal: killed, stderr: ");
  }
  if (!t.error.empty()) return Error(t.error);
  return {};
}

}  // namespace kyr::testing
