// File work of the store, always relative to the one open root directory handle: no absolute
// names, no "..", no symbolic link followed, and final names only ever appear by linking a
// complete, flushed temporary file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "store/error.h"

namespace tw::store {

struct Done {};
using Outcome = Result<Done>;

// A file-system failure, kept with its errno: "<op> <name>: <strerror>".
Failure sysFailure(std::string_view op, std::string_view name, int err);

// Same file: device and inode.
inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A held catalog lock; unlocks and closes on release or destruction.
class CatalogLock {
 public:
  CatalogLock() = default;
  explicit CatalogLock(int fd) : fd_(fd) {}
  CatalogLock(CatalogLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  CatalogLock& operator=(CatalogLock&& o) noexcept;
  ~CatalogLock() { release(); }
  void release();

 private:
  int fd_ = -1;
};

class Root {
 public:
  explicit Root(int fd) : fd_(fd) {}

  // Reads a regular file of the root, at most limit bytes. A missing file is the platform's
  // not-found error.
  Result<std::string> read(std::string_view name, size_t limit) const;
  // Publishes data under name through a fresh temporary file and a hard link, which never
  // replaces an existing name; an existing name must hold exactly the same bytes.
  Outcome publish(const CancelToken& ctx, std::string_view name, std::string_view data) const;
  // Flushes the directory itself to stable storage.
  Outcome syncDir() const;
  // Removes a name of the root (never a directory).
  Outcome remove(std::string_view name) const;
  // Names in the root without "." and "..", at most max of them (the caller asks for one
  // more than it accepts, to see an overflow).
  Result<std::vector<std::string>> entries(size_t max) const;
  // Takes the advisory lock on the first byte of "catalog.lock", exclusive or shared, trying
  // every 10 ms for at most 5 seconds.
  Result<CatalogLock> catalog(const CancelToken& ctx, bool exclusive) const;

  // One non-blocking lock attempt on an open lock file. Open-file-description locks belong
  // to the open file, not the process, so two threads of one program exclude each other and
  // closing another descriptor of the file drops nothing.
  static int tryCatalogLock(int fd, bool exclusive);
  static void releaseCatalogLock(int fd);

 private:
  int fd_;
};

}  // namespace tw::store
