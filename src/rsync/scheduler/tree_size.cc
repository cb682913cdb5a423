/*
 * Counts non-directory entries and sums their lstat sizes over a directory tree without recursion.
 * visit puts directories on a stack to be listed later and counts everything else. Errors either
 * end the walk, returning the totals gathered so far, or are skipped, as on_error chooses.
 */
#include "rsync/scheduler/tree_size.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "utils/fs.h"

namespace kyr {

TreeWalk WalkTree(const std::string& root, WalkErrors on_error) {
  TreeWalk walk;
  // Directories still to be listed; an explicit stack keeps deep trees off the call stack.
  std::vector<std::string> pending;
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    walk.status = Error::FromErrno("lstat " + root, errno);
    return walk;
  }
  auto visit = [&](const std::string& path, const struct stat& info) {
    if (S_ISDIR(info.st_mode)) {
      pending.push_back(path);
    } else {
      ++walk.totals.files;
      walk.totals.bytes += static_cast<int64_t>(info.st_size);
    }
  };
  visit(root, st);
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    Result<std::vector<std::string>> names = ListDir(dir);
    if (!names.ok()) {
      // The partial totals go back with the error, so the caller can see how far the walk got.
      if (on_error == WalkErrors::kStop) return {walk.totals, names.error()};
      continue;
    }
    std::vector<std::string> sorted = std::move(names).value();
    std::sort(sorted.begin(), sorted.end());
    // Pushed in reverse so that the stack pops subdirectories in name order.
    size_t first_new = pending.size();
    for (const std::string& name : sorted) {
      std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &st) != 0) {
        if (on_error == WalkErrors::kStop)
          return {walk.totals, Error::FromErrno("lstat " + path, errno)};
        continue;
      }
      visit(path, st);
    }
    // Example: subdirectories a, b, c are pushed in that order, and reversing only that slice
    // gives c, b, a, so a pops first. Entries pushed by earlier directories stay where they are.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first_new), pending.end());
  }
  return walk;
}

}  // namespace kyr
