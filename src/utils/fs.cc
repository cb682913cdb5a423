/*
 * Wraps POSIX file calls so each failure becomes an Error that names the operation and the path. A
 * small owner class closes descriptors on every return path, and WriteFileSynced uses its Release
 * so that close is called explicitly and its error is reported. MkdirAll recurses up to the
 * deepest existing ancestor before creating anything, and the read and write loops retry after
 * EINTR.
 */
#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace kyr {
namespace {

// Closes a descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor back and leaves -1 behind, so the destructor does not close it a second
  // time.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("mkdir : empty path");
  struct stat st;
  // stat follows symlinks, so a symlink to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("mkdir " + dir + ": not a directory");
  }
  // For "/a/b//c" the last slash is at index 5, and end backs up over the doubled slash to 4, so
  // the parent is "/a/b". A path like "/a", whose only slash is at index 0, has no parent to
  // create.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = slash;
    while (end > 0 && dir[end - 1] == '/') --end;
    if (end > 0) {
      if (Status s = MkdirAll(dir.substr(0, end), mode); !s.ok()) return s;
    }
  }
  // EEXIST counts as success, which covers a directory created after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir " + dir, errno);
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing; a missing path removes
  // nothing and is not an error.
  std::filesystem::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open " + path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads in 64 KiB chunks until read returns 0 at end of file.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(what, errno);
    }
    // A short write drops only the bytes written, and the loop writes the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Error::FromErrno("open " + path, errno);
  // open applies mode only when it creates the file, and then masked by the umask, so fchmod sets
  // the exact permissions in every case.
  if (::fchmod(fd.get(), mode) != 0) return Error::FromErrno("chmod " + path, errno);
  if (Status s = WriteAll(fd.get(), data, "write " + path); !s.ok()) return s;
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync " + path, errno);
  // Closing explicitly reports a close failure, which the destructor would ignore.
  if (::close(fd.Release()) != 0) return Error::FromErrno("close " + path, errno);
  return {};
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::FromErrno("open " + dir, errno);
  if (::fsync(fd.get()) != 0) return Error::FromErrno("sync " + dir, errno);
  return {};
}

Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::FromErrno("rename " + from + " " + to, errno);
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::FromErrno("open " + dir, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // readdir also returns the entries for the directory itself and its parent, so they are
    // filtered out here.
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

}  // namespace kyr
