/*
 * Keeps task records in memory and mirrors each one into a JSON file through StoreEnv. The
 * constructor makes the directory and loads the existing files. Add, Update and Flush take the
 * record's own lock, write the file with SaveTask while not holding mu_, and then publish the
 * record under mu_, so readers hold mu_ only briefly. tasks_ and order_ change together under mu_.
 * order_ maps rising sequence numbers to ids and gives the listing order.
 */
#include "rsync/task/store.h"

#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "utils/fs.h"
#include "utils/strings.h"

namespace kyr {

Status StoreEnv::MkdirAll(const std::string& dir, mode_t mode) { return kyr::MkdirAll(dir, mode); }
Status StoreEnv::WriteFileSynced(const std::string& path, std::string_view data) {
  return kyr::WriteFileSynced(path, data, 0600);
}
Status StoreEnv::Rename(const std::string& from, const std::string& to) {
  return RenameFile(from, to);
}
Status StoreEnv::SyncDir(const std::string& dir) { return kyr::SyncDir(dir); }
// unlink's result is ignored, so a file that is already missing is not an error for Delete.
void StoreEnv::Remove(const std::string& path) { ::unlink(path.c_str()); }
Result<std::string> StoreEnv::ReadFile(const std::string& path) { return kyr::ReadFile(path); }
Result<std::vector<std::string>> StoreEnv::ListDir(const std::string& dir) {
  return kyr::ListDir(dir);
}
void StoreEnv::Out(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); }
void StoreEnv::Err(std::string_view text) { (void)WriteAll(STDERR_FILENO, text); }

// A function-local static is built once, on the first call, and later calls return the same
// object.
StoreEnv& RealStoreEnv() {
  static StoreEnv env;
  return env;
}

TaskStore::TaskStore(std::string dir, StoreEnv* env)
    : dir_(dir.empty() ? std::string("./tasks") : std::move(dir)), env_(env) {
  (void)env_->MkdirAll(dir_, 0755);
  // LoadAll runs only here, before the object is shared, so it has no concurrent callers.
  LoadAll();
}

namespace {

// An id that could name a file outside the task directory.
bool UnsafeId(std::string_view id) {
  // The view is given length 2 so that the NUL byte is one of the characters searched for. A plain
  // "/\0" literal would end at the NUL. An id such as "../escape" is rejected because it contains
  // '/'.
  return id.find_first_of(std::string_view("/\0", 2)) != id.npos;
}

}  // namespace

// For example, id "a" with suffix ".json.tmp" gives <dir_>/task-a.json.tmp.
std::string TaskStore::FilePath(std::string_view id, std::string_view suffix) const {
  std::string name = "task-";
  name += id;
  name += suffix;
  return JoinPath({dir_, name});
}

// A rejected id is reported with the same "write tmp file error" prefix as a failed write, and no
// file is touched.
Status TaskStore::SaveTask(const TaskInfo& task) {
  if (UnsafeId(task.ID)) {
    Error err("invalid task id " + Quote(task.ID));
    env_->Out("write tmp file error: " + err.message() + "\n");
    return err;
  }
  const std::string final_path = FilePath(task.ID, ".json");
  // The temporary file sits in the same directory as the final one, so the rename replaces the
  // final file in one step.
  const std::string tmp_path = final_path + ".tmp";
  if (Status s = env_->WriteFileSynced(tmp_path, EncodeTaskFile(task)); !s.ok()) {
    env_->Out("write tmp file error: " + s.error().message() + "\n");
    return s;
  }
  if (Status s = env_->Rename(tmp_path, final_path); !s.ok()) {
    env_->Out("rename tmp to final error: " + s.error().message() + "\n");
    return s;
  }
  // The rename is durable only once the directory entry is on disk.
  if (Status s = env_->SyncDir(DirName(final_path)); !s.ok()) {
    env_->Out("sync task dir error: " + s.error().message() + "\n");
    return s;
  }
  return {};
}

void TaskStore::LoadAll() {
  Result<std::vector<std::string>> names = env_->ListDir(dir_);
  if (!names.ok()) return;  // A missing or unreadable directory holds no tasks.
  std::vector<std::string> matching;
  for (const std::string& name : *names) {
    // The pattern has to end in ".json", so leftovers such as "task-z.json.tmp" and names such as
    // "other.json" are skipped.
    if (fnmatch("task-*.json", name.c_str(), FNM_PATHNAME) == 0) matching.push_back(name);
  }
  // Reading in sorted name order makes a later name win when two files hold the same id:
  // task-2.json replaces task-1.json, because the map assignment below overwrites.
  std::sort(matching.begin(), matching.end());

  std::unique_lock lock(mu_);
  for (const std::string& name : matching) {
    Result<std::string> text = env_->ReadFile(JoinPath({dir_, name}));
    if (!text.ok()) {
      env_->Err("task load read error: " + text.error().message() + "\n");
      continue;
    }
    Result<TaskInfo> task = DecodeTaskFile(*text);
    if (!task.ok()) {
      env_->Err("task load unmarshal error: " + task.error().message() + "\n");
      continue;
    }
    std::string id = task->ID;
    // The record is stored under the id inside the file, not the one in the file name. Its seq of
    // 0 is a placeholder until the numbering pass below.
    tasks_[id] = Entry{0, std::move(task).value()};
  }
  // Loaded records list by start time, then id.
  std::vector<Entry*> loaded;
  loaded.reserve(tasks_.size());
  for (auto& [id, entry] : tasks_) loaded.push_back(&entry);
  // In the key, an unset time compares as false and sorts first. Records with equal keys,
  // including all records with unset times, fall back to ordering by id.
  std::sort(loaded.begin(), loaded.end(), [](const Entry* a, const Entry* b) {
    const Time &ta = a->task.StartTime, &tb = b->task.StartTime;
    auto key = [](const Time& t) {
      return std::make_tuple(t.IsSet(), t.unix_seconds(), t.nanos());
    };
    if (key(ta) != key(tb)) return key(ta) < key(tb);
    return a->task.ID < b->task.ID;
  });
  for (Entry* e : loaded) {
    // Loaded records take seqs 0..n-1 in the sorted order. Add continues the numbering from
    // next_seq_, so added records always list after loaded ones.
    e->seq = next_seq_++;
    order_[e->seq] = e->task.ID;
  }
}

std::shared_ptr<TaskStore::RecordLock> TaskStore::LockFor(const std::string& id, bool make) {
  {
    // The fast path takes only a shared lock. Most calls find an existing lock here.
    std::shared_lock lock(mu_);
    if (auto it = locks_.find(id); it != locks_.end()) return it->second;
    if (!make && !tasks_.contains(id)) return nullptr;
  }
  // Another thread may have inserted the lock between the two lock scopes, so both checks are
  // repeated under the exclusive lock before inserting.
  std::unique_lock lock(mu_);
  if (auto it = locks_.find(id); it != locks_.end()) return it->second;
  if (!make && !tasks_.contains(id)) return nullptr;
  return locks_[id] = std::make_shared<RecordLock>();
}

void TaskStore::Add(const TaskInfo& task) {
  std::shared_ptr<RecordLock> record = LockFor(task.ID, true);
  std::lock_guard record_lock(record->mu);
  (void)SaveTask(task);
  // The file is written first and the record is published after it. A save failure was already
  // reported by SaveTask, and the in-memory record takes the change anyway.
  std::unique_lock lock(mu_);
  auto [it, inserted] = tasks_.try_emplace(task.ID);
  // Replacing an existing id keeps its seq, so the record keeps its place in the listing.
  if (inserted) {
    it->second.seq = next_seq_++;
    order_[it->second.seq] = task.ID;
  }
  it->second.task = task;
  it->second.dirty = false;
}

std::optional<TaskInfo> TaskStore::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second.task;
}

std::vector<TaskInfo> TaskStore::List() const { return ListRange(0, SIZE_MAX).second; }

std::pair<size_t, std::vector<TaskInfo>> TaskStore::ListRange(size_t start, size_t count) const {
  std::shared_lock lock(mu_);
  std::vector<TaskInfo> out;
  // A start at or past the end gives an empty page, but the total is still returned. order_ is a
  // std::map, so advancing to start costs time linear in start.
  if (start < order_.size()) {
    auto it = order_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(start));
    // The min keeps the reservation bounded when List passes SIZE_MAX as the count.
    out.reserve(std::min(count, order_.size() - start));
    for (; it != order_.end() && out.size() < count; ++it) {
      out.push_back(tasks_.at(it->second).task);
    }
  }
  return {order_.size(), std::move(out)};
}

bool TaskStore::Update(const std::string& id, const std::function<void(TaskInfo&)>& change,
                       Persist persist) {
  std::shared_ptr<RecordLock> record = LockFor(id, false);
  if (!record) return false;
  std::lock_guard record_lock(record->mu);
  // With kLater, change runs while the exclusive records lock is held, and only the dirty flag
  // records that the file is behind.
  if (persist == Persist::kLater) {
    std::unique_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    change(it->second.task);
    it->second.dirty = true;
    return true;
  }
  // Nothing else changes this record while its lock is held: the copy stays current.
  std::optional<TaskInfo> changed = Get(id);
  if (!changed) return false;
  // The copy from Get is changed and saved outside mu_, so readers keep seeing the old content
  // until the save has returned.
  change(*changed);
  (void)SaveTask(*changed);
  std::unique_lock lock(mu_);
  // Delete needs this same record lock, so the entry cannot have been removed since the copy was
  // taken, and at() finds it.
  Entry& entry = tasks_.at(id);
  entry.task = std::move(*changed);
  entry.dirty = false;
  return true;
}

void TaskStore::Flush(const std::string& id) {
  std::shared_ptr<RecordLock> record = LockFor(id, false);
  if (!record) return;
  std::lock_guard record_lock(record->mu);
  std::optional<TaskInfo> task;
  {
    // The record lock stops a concurrent kLater Update, so dirty and the copy cannot change
    // between this check and the clearing below.
    std::shared_lock lock(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second.dirty) return;
    task = it->second.task;
  }
  (void)SaveTask(*task);
  std::unique_lock lock(mu_);
  tasks_.at(id).dirty = false;
}

Status TaskStore::Delete(const std::string& id) {
  // A lock is made even for an id without a record, so removing stray files is still ordered
  // against a concurrent Add of the same id.
  std::shared_ptr<RecordLock> record = LockFor(id, true);
  std::lock_guard record_lock(record->mu);
  // Files are removed whether or not a record is in memory, which also clears files that loading
  // skipped.
  if (!UnsafeId(id)) {
    env_->Remove(FilePath(id, ".json"));
    env_->Remove(FilePath(id, ".json.tmp"));
  }
  // The record leaves both tasks_ and order_, so later listings close the gap.
  std::unique_lock lock(mu_);
  if (auto it = tasks_.find(id); it != tasks_.end()) {
    order_.erase(it->second.seq);
    tasks_.erase(it);
  }
  // Nobody else holds the lock (copies are only taken under mu_): it can go.
  if (record.use_count() == 2) locks_.erase(id);
  return {};
}

}  // namespace kyr
