// File-system helpers. Every failure becomes an Error naming the operation and the path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace kyr {

// Creates dir and all missing parents with the given mode; an existing directory is success.
Status MkdirAll(const std::string& dir, mode_t mode);
// Removes path and everything below it; a missing path is success.
Status RemoveAll(const std::string& path);
Result<std::string> ReadFile(const std::string& path);
// Creates or truncates path, sets its permissions to mode (also when it existed with other
// permissions), writes data and flushes it to disk before closing.
Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode);
// Flushes a directory's entries (a rename or creation inside it) to disk.
Status SyncDir(const std::string& dir);
Status RenameFile(const std::string& from, const std::string& to);
// Names of the entries of dir (no "." or ".."), in no defined order.
Result<std::vector<std::string>> ListDir(const std::string& dir);
// Writes all of data to fd, retrying after interruptions and short writes; `what` names the
// target in the error.
Status WriteAll(int fd, std::string_view data, std::string_view what = "write");

}  // namespace kyr
