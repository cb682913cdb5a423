// Counting the files of a directory tree and adding up their sizes.
#pragma once

#include <cstdint>
#include <string>

#include "utils/error.h"

namespace kyr {

// What a walk has counted so far.
struct TreeTotals {
  int64_t files = 0;  // Entries that are not directories.
  int64_t bytes = 0;  // Their sizes as lstat reports them.
};

// What to do with an entry that cannot be examined or a directory that cannot be read.
enum class WalkErrors {
  kSkip,  // Leave it out and go on.
  kStop,  // End the walk with that error.
};

struct TreeWalk {
  TreeTotals totals;
  Status status;  // The error that ended the walk, or success.
};

// Walks the tree below root in name order without following symbolic links (root itself is
// examined with lstat as well). A symbolic link counts with its own size. A root that cannot be
// examined ends the walk with an error in both modes.
TreeWalk WalkTree(const std::string& root, WalkErrors on_error);

}  // namespace kyr
