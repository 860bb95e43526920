/*
 * AtomicSave replaces a file whole. It creates a mode-0600 temporary next to the target,
 * FillAndClose writes, syncs and closes it, rename swaps it in, and the directory is synced.
 * MakePrivateDirs creates owner-only directory chains recursively. ReadFileLimited reads in 64 KiB
 * chunks up to a cap. Errors carry the operation, the path and the strerror text.
 */
#include "base/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw {
namespace {

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m));
}

// The directory part of path: "a.txt" gives ".", "/a" gives "/", and "/x/a" gives "/x".
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked, so the rest is retried, and EINTR restarts the call.
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", name, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Writes, flushes and closes fd; fd is closed on every path.
Status FillAndClose(int fd, std::string_view bytes, const std::string& name) {
  Status st = WriteAll(fd, bytes, name);
  if (st.ok() && fsync(fd) != 0) st = ErrnoError("sync", name, errno);
  // close reports delayed write errors of some file systems; a failed close is a failed save.
  if (close(fd) != 0 && st.ok()) st = ErrnoError("close", name, errno);
  return st;
}

}  // namespace

Status AtomicSave(const std::string& path, std::string_view bytes) {
  if (path.empty()) return Error("save: empty file name");
  std::string dir = DirOf(path);
  // For the root directory this gives "/.brelmont-XXXXXX" rather than a double slash; mkostemp
  // replaces the X's in tmp in place.
  std::string tmp = (dir == "/" ? std::string() : dir) + "/.brelmont-XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600 whatever the umask
  if (fd < 0) return ErrnoError("create temporary file in", dir, errno);

  Status st = FillAndClose(fd, bytes, tmp);
  if (st.ok() && rename(tmp.c_str(), path.c_str()) != 0)
    st = ErrnoError("rename " + tmp + " to", path, errno);
  if (!st.ok()) {
    unlink(tmp.c_str());
    return st;
  }
  // Makes the rename itself durable; the file is already complete either way.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

Status MakePrivateDirs(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  struct stat st;
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("create directory " + p + ": not a directory");
  }
  size_t slash = p.find_last_of('/');
  // slash > 0 stops the recursion at a top-level name such as "/a", whose parent is the root.
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakePrivateDirs(p.substr(0, slash));
    if (!parent.ok()) return parent;
  }
  // EEXIST is accepted, for example when the directory appears between stat and mkdir.
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    return ErrnoError("create directory", p, errno);
  return {};
}

Result<std::string> ReadFileLimited(const std::string& path, size_t limit, bool* missing) {
  if (missing) *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT && missing) {
      *missing = true;
      return std::string();
    }
    return ErrnoError("open", path, errno);
  }
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    // Each read asks for at most what remains below limit: with limit 100001 the reads ask for
    // 65536 and then 34465.
    ssize_t n = read(fd, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which can change it.
      int err = errno;
      close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace tw
