/*
 * Answers whether a transfer fits into the free space of the tmp directory's file system, and
 * keeps the sizes that admitted tasks hold. Every check asks the SpaceEnv for fresh statfs figures
 * through Figures. The margin safe_buffer_ and running_tasks_ share mu_, which is never held
 * during statfs. Callers either call CheckSpace and then RegisterTask, or call Reserve, which
 * checks and registers under one exclusive lock. UnregisterTask releases a task's bytes.
 * EstimateTaskSize supplies sizes: it uses the value cached for the source path, or else guesses
 * from a remote path's words or walks a local path.
 */
#include "rsync/scheduler/space_manager.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "rsync/scheduler/tree_size.h"
#include "utils/fs.h"

namespace kyr {

Result<FsFigures> SpaceEnv::StatFs(const std::string& path) {
  struct statfs st;
  // A failing statfs becomes an errno error naming the path, which appears in messages as "statfs
  // /cache: Input/output error".
  if (::statfs(path.c_str(), &st) != 0) return Error::FromErrno("statfs " + path, errno);
  return FsFigures{static_cast<int64_t>(st.f_bsize), static_cast<int64_t>(st.f_blocks),
                   static_cast<int64_t>(st.f_bavail)};
}

// The result of the write is discarded, so a monitoring line that fails to be written is not
// reported anywhere.
void SpaceEnv::Out(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); }

SpaceEnv& RealSpaceEnv() {
  // A function-local static: one environment is created on first use and shared by every manager
  // built with the default argument.
  static SpaceEnv env;
  return env;
}

std::string ResolveTmpDir(std::string dir) {
  if (!dir.empty()) return dir;
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty is treated like an unset one and falls through to "/tmp".
  if (env != nullptr && *env != '\0') return env;
  return "/tmp";
}

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    // This is a plain substring match, not a word match, so "/blog" matches "log".
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A source written as user@host:path.
bool IsRemotePath(std::string_view path) {
  // Both characters only need to appear somewhere, in any order, so ":x@h" counts as remote even
  // though EstimateRemotePath then rejects it.
  return path.find('@') != std::string_view::npos && path.find(':') != std::string_view::npos;
}

// Guesses a remote tree's size from the words in its path; no I/O.
Result<int64_t> EstimateRemotePath(std::string_view path) {
  size_t at = path.find('@');
  // The colon is searched only after the '@'. Without an '@' the colon stays npos and the path is
  // reported as malformed.
  size_t colon = at == std::string_view::npos ? at : path.find(':', at + 1);
  if (colon == std::string_view::npos) {
    return Error("无效的远程路径格式: " + std::string(path));
  }
  std::string remote(path.substr(colon + 1));
  // Lowercasing lets "/BACKUP" and "/opt/Workspace" match the lowercase words.
  for (char& c : remote) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The 1 GiB group is checked first, so "/src/database" gets 1 GiB rather than the workspace
  // size.
  if (ContainsAny(remote, {"data", "backup", "archive", "log", "database"})) {
    return kDefaultEstimate;
  }
  if (ContainsAny(remote, {"project", "workspace", "src", "code"})) return kWorkspaceEstimate;
  return kOtherRemoteEstimate;
}

Result<int64_t> CalculateDirectorySize(const std::string& path) {
  TreeWalk walk = WalkTree(path, WalkErrors::kSkip);
  // Only a failure reported in the walk's status becomes an error, and EstimateTaskSize then
  // substitutes kDefaultEstimate.
  if (!walk.status.ok()) return Error("计算目录大小失败: " + walk.status.error().message());
  return walk.totals.bytes;
}

Result<int64_t> EstimateLocalPath(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link that points to a directory is measured as a directory.
  if (::stat(path.c_str(), &st) != 0) {
    return Error("无法访问本地路径 " + path + ": " +
                 Error::FromErrno("stat " + path, errno).message());
  }
  // Any non-directory, such as a regular file, is sized by its st_size alone.
  if (!S_ISDIR(st.st_mode)) return static_cast<int64_t>(st.st_size);
  return CalculateDirectorySize(path);
}

}  // namespace

SpaceManager::SpaceManager(std::string tmp_dir, SpaceEnv* env, Clock* clock)
    : tmp_dir_(ResolveTmpDir(std::move(tmp_dir))),
      env_(env),
      clock_(clock),
      last_alert_time_(clock->Monotonic()) {}

Result<FsFigures> SpaceManager::Figures() const { return env_->StatFs(tmp_dir_); }

Result<int64_t> SpaceManager::AvailableSpace() const {
  Result<FsFigures> fs = Figures();
  if (!fs.ok()) return Error("获取磁盘空间失败: " + fs.error().message());
  double buffer;
  {
    std::shared_lock lock(mu_);
    buffer = safe_buffer_;
  }
  const int64_t bytes = fs->blocks_available * fs->block_size;
  // Truncates toward zero. Example: 100,000 blocks of 1,000 bytes with margin 0.1 give 100,000,000
  // × 0.9 = 90,000,000 usable bytes.
  return static_cast<int64_t>(static_cast<double>(bytes) * (1 - buffer));
}

Result<int64_t> SpaceManager::TotalSpace() const {
  Result<FsFigures> fs = Figures();
  if (!fs.ok()) return Error("获取磁盘总空间失败: " + fs.error().message());
  // The total uses f_blocks, so it includes blocks reserved for privileged users, unlike
  // AvailableSpace.
  return fs->blocks * fs->block_size;
}

namespace {

int64_t Sum(const std::unordered_map<std::string, int64_t>& sizes, const std::string* except) {
  int64_t sum = 0;
  for (const auto& [id, size] : sizes) {
    // except names the one task whose size is left out of the sum; nullptr sums every task.
    if (except == nullptr || id != *except) sum += size;
  }
  return sum;
}

Status SpaceShortage(int64_t required, int64_t usable) {
  return Error(fmt::format("空间不足: 需要 {} 字节, 可用 {} 字节", required, usable));
}

}  // namespace

Status SpaceManager::CheckSpace(int64_t required) const {
  Result<int64_t> available = AvailableSpace();
  if (!available.ok()) return available.error();
  int64_t usable;
  {
    std::shared_lock lock(mu_);
    // Usable can go negative. For example, 90,000,000 minus 95,000,000 registered leaves
    // -5,000,000, so even a request for 0 bytes is refused.
    usable = *available - Sum(running_tasks_, nullptr);
  }
  // Equality fits.
  if (required <= usable) return {};
  return SpaceShortage(required, usable);
}

Status SpaceManager::Reserve(const std::string& task_id, int64_t size) {
  Result<FsFigures> fs = Figures();
  if (!fs.ok()) return Error("获取磁盘空间失败: " + fs.error().message());
  // statfs runs before the lock is taken, so no lock is held during the system call.
  const double bytes = static_cast<double>(fs->blocks_available * fs->block_size);
  std::unique_lock lock(mu_);
  // The margin and the registered sizes are read and the size registered under one lock.
  const int64_t usable =
      static_cast<int64_t>(bytes * (1 - safe_buffer_)) - Sum(running_tasks_, &task_id);
  if (size > usable) return SpaceShortage(size, usable);
  // Reached only when the size fits. A refused Reserve leaves any earlier size for this id
  // untouched.
  running_tasks_[task_id] = size;
  return {};
}

void SpaceManager::RegisterTask(const std::string& task_id, int64_t size) {
  std::unique_lock lock(mu_);
  // Registers without any space check; an existing size is overwritten.
  running_tasks_[task_id] = size;
}

void SpaceManager::UnregisterTask(const std::string& task_id) {
  std::unique_lock lock(mu_);
  // Erasing an id that is not registered has no effect.
  running_tasks_.erase(task_id);
}

int64_t SpaceManager::RegisteredTotal() const {
  std::shared_lock lock(mu_);
  return Sum(running_tasks_, nullptr);
}

std::optional<int64_t> SpaceManager::CachedEstimate(const std::string& src_path) const {
  std::shared_lock lock(cache_mu_);
  auto it = estimate_cache_.find(src_path);
  if (it == estimate_cache_.end()) return std::nullopt;
  return it->second;
}

void SpaceManager::SetCachedEstimate(const std::string& src_path, int64_t size) {
  std::unique_lock lock(cache_mu_);
  estimate_cache_[src_path] = size;
}

int64_t SpaceManager::EstimateTaskSize(const TaskInfo& task) {
  // A cache hit is returned even if the tree has changed since it was measured.
  if (std::optional<int64_t> cached = CachedEstimate(task.Src)) return *cached;
  Result<int64_t> estimate =
      IsRemotePath(task.Src) ? EstimateRemotePath(task.Src) : EstimateLocalPath(task.Src);
  // An estimate that fails is not a reason to refuse a task: assume the default size.
  const int64_t size = estimate.ok() ? *estimate : kDefaultEstimate;
  // A failed estimate is cached as 1 GiB too, so the path keeps that size until SetCachedEstimate
  // replaces it.
  SetCachedEstimate(task.Src, size);
  return size;
}

}  // namespace kyr
