/*
 * Carries out the store's file-system primitives relative to one directory descriptor: reads that
 * confirm the opened file is the regular file that was checked, publication through a temporary
 * file linked into place, directory sync, removal, listing, and the catalog lock. System-call
 * failures become Failures carrying errno through sysFailure, while detected swaps, size overruns
 * and differing contents become coded store errors. The lock is an open-file-description record
 * lock on one byte of catalog.lock, retried until a five-second deadline or cancellation, and
 * CatalogLock owns the lock descriptor, unlocking before it closes.
 */
#include "store/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/crypto.h"
#include "base/hex.h"

namespace tw::store {
namespace {

constexpr char kLockName[] = "catalog.lock";
// With the 10 ms retry this allows about 500 lock attempts before STORE_BUSY.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockRetry = std::chrono::milliseconds(10);

// Closes a descriptor on every path.
class Fd {
 public:
  // A negative descriptor means nothing is owned.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error, which for a written file can be a lost write.
  int close() {
    // fd_ becomes -1 even when close fails, so the destructor never closes the same number a
    // second time.
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string nameString(std::string_view name) { return std::string(name); }

}  // namespace

// For example ("open", "x", ENOENT) gives "open x: " plus the platform's text for ENOENT, and
// SysErrno returns ENOENT so NotFound holds.
Failure sysFailure(std::string_view op, std::string_view name, int err) {
  std::string m(op);
  m += ' ';
  m += name;
  m += ": ";
  m += std::generic_category().message(err);
  return Failure(tw::Error(std::move(m)), err);
}

CatalogLock& CatalogLock::operator=(CatalogLock&& o) noexcept {
  // The self-move guard stops the object from releasing the lock it is about to keep; otherwise
  // the current lock is dropped before the other's is taken.
  if (this != &o) {
    release();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void CatalogLock::release() {
  if (fd_ < 0) return;
  // Unlocks explicitly before closing; fd_ = -1 makes a second release or the destructor a no-op.
  Root::releaseCatalogLock(fd_);
  ::close(fd_);
  fd_ = -1;
}

Result<std::string> Root::read(std::string_view name, size_t limit) const {
  const std::string n = nameString(name);
  struct stat before;
  // The name is checked without following links before any open, so a symbolic link or a special
  // file is refused, and a missing file keeps errno ENOENT.
  if (::fstatat(fd_, n.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return sysFailure("lstat", n, errno);
  if (!S_ISREG(before.st_mode)) return failure(kUnsafePath, "artifact is not a regular file");
  // O_NONBLOCK: a name swapped for a pipe after the check must not hang the open.
  Fd f(::openat(fd_, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) {
    int e = errno;
    // With O_NOFOLLOW, ELOOP means the name became a symbolic link after the check.
    if (e == ELOOP) return failure(kUnsafePath, "artifact changed while opening");
    return sysFailure("open", n, e);
  }
  struct stat opened;
  if (::fstat(f.get(), &opened) != 0) return sysFailure("stat", n, errno);
  // Device and inode must match the checked name, so the descriptor is the very file that passed
  // the check.
  if (!S_ISREG(opened.st_mode) || !sameFile(before, opened))
    return failure(kUnsafePath, "artifact changed while opening");
  if (opened.st_size < 0 || static_cast<uint64_t>(opened.st_size) > limit)
    return failure(kLimitExceeded, "artifact exceeds read budget");
  // The file may grow after fstat: read at most one byte past the limit to notice.
  const size_t cap = limit + 1;
  std::string out;
  // The buffer starts at the file size plus one so end of file is seen without growing. With limit
  // 100 and a 40-byte file that grew to 150, it grows 41, 82, then 101 (the cap); 101 bytes are
  // read and LIMIT_EXCEEDED follows.
  out.resize(std::min(cap, static_cast<size_t>(opened.st_size) + 1));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() == cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    // Interrupted reads are retried; a zero-byte read ends the loop.
    ssize_t r = ::read(f.get(), out.data() + got, out.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return sysFailure("read", n, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  if (got > limit) return failure(kLimitExceeded, "artifact exceeds read budget");
  out.resize(got);
  return out;
}

Outcome Root::publish(const CancelToken& ctx, std::string_view name, std::string_view data) const {
  if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
  // Converts the random-byte result into the store's Result so its error becomes a Failure with
  // errno 0.
  Result<std::string> rnd = [] {
    tw::Result<std::string> r = RandomBytes(16);
    return r.ok() ? Result<std::string>(r.value()) : Result<std::string>(r.error());
  }();
  if (!rnd.ok()) return rnd.error();
  // 16 random bytes give a 32-character hex suffix; O_EXCL below fails instead of reusing any
  // existing name.
  const std::string tmp = "tmp-" + HexLower(*rnd);
  const std::string n = nameString(name);

  Fd f(::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.get() < 0) return sysFailure("open", tmp, errno);

  // From here the temporary name is removed on every path.
  struct Unlink {
    int dir;
    const std::string& name;
    ~Unlink() { ::unlinkat(dir, name.c_str(), 0); }
  } cleanup{fd_, tmp};

  size_t off = 0;
  // write may accept fewer bytes than asked, so the loop continues from the offset until all data
  // is written.
  while (off < data.size()) {
    ssize_t w = ::write(f.get(), data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysFailure("write", tmp, errno);
    }
    off += static_cast<size_t>(w);
  }
  // Data is flushed and the descriptor closed before linking, so the final name never refers to
  // unflushed bytes; a close error is reported because it can mean a lost write.
  if (::fsync(f.get()) != 0) return sysFailure("sync", tmp, errno);
  if (int e = f.close(); e != 0) return sysFailure("close", tmp, e);

  // Cancellation is checked once more before the name becomes visible, and not after.
  if (tw::Status s = ctx.Err(); !s.ok()) return s.error();

  // A hard link never replaces an existing name, unlike rename.
  if (::linkat(fd_, tmp.c_str(), fd_, n.c_str(), 0) != 0) {
    int e = errno;
    // On EEXIST the existing file is read with a limit of data.size(), so a larger file fails as
    // LIMIT_EXCEEDED, and identical bytes count as success, which makes publishing the same
    // content twice succeed.
    if (e != EEXIST) return sysFailure("link", n, e);
    Result<std::string> existing = read(n, data.size());
    if (!existing.ok()) return existing.error();
    if (*existing != data) return failure(kCorruptArtifact, "existing immutable artifact differs");
  }
  // The directory is synced on both the new-link and identical-existing paths so the name itself
  // is durable.
  return syncDir();
}

Outcome Root::syncDir() const {
  if (::fsync(fd_) != 0) return sysFailure("sync", ".", errno);
  return Done{};
}

Outcome Root::remove(std::string_view name) const {
  const std::string n = nameString(name);
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return sysFailure("remove", n, errno);
  return Done{};
}

Result<std::vector<std::string>> Root::entries(size_t max) const {
  // A separate description of the directory: reading the root handle itself would move a
  // position other threads share.
  int d = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return sysFailure("open", ".", errno);
  // On success the DIR owns d and closedir closes it; on failure d is closed here.
  DIR* dir = ::fdopendir(d);
  if (dir == nullptr) {
    int e = errno;
    ::close(d);
    return sysFailure("open", ".", e);
  }
  std::vector<std::string> names;
  int err = 0;
  while (names.size() < max) {
    // errno is cleared before each readdir so a null result can tell the end (errno 0) from an
    // error.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(dir);
  // On a read error the names gathered so far are discarded.
  if (err != 0) return sysFailure("readdir", ".", err);
  return names;
}

int Root::tryCatalogLock(int fd, bool exclusive) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  // Returns 0 or errno; the caller treats EAGAIN and EACCES as held elsewhere.
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
  return errno;
}

void Root::releaseCatalogLock(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

Result<CatalogLock> Root::catalog(const CancelToken& ctx, bool exclusive) const {
  // The deadline is fixed before any file work, so the checks and open below count against the
  // five seconds too.
  const auto deadline = Clock::now() + kLockWait;
  struct stat st;
  // A missing lock file is fine because O_CREAT creates it; any other name must be a regular file.
  if (::fstatat(fd_, kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return failure(kUnsafePath, "catalog lock must be a regular file");
  } else if (errno != ENOENT) {
    return sysFailure("lstat", kLockName, errno);
  }
  int raw = ::openat(fd_, kLockName,
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (raw < 0) {
    int e = errno;
    if (e == ELOOP) return failure(kUnsafePath, "catalog lock must be a regular file");
    return sysFailure("open", kLockName, e);
  }
  // From here hold owns the descriptor, so every early return closes it.
  CatalogLock hold(raw);
  struct stat opened, named;
  // After opening, the name must still be this regular file and carry no group or other permission
  // bits, so a pre-existing lock file with mode 0644 is refused.
  if (::fstat(raw, &opened) != 0 || ::fstatat(fd_, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(named.st_mode) || !sameFile(opened, named) || (opened.st_mode & 077) != 0) {
    return failure(kUnsafePath, "catalog lock identity/permissions changed");
  }
  for (;;) {
    if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
    int e = tryCatalogLock(raw, exclusive);
    if (e == 0) return hold;
    if (e != EAGAIN && e != EACCES) return sysFailure("lock", kLockName, e);
    const auto now = Clock::now();
    if (now >= deadline)
      return failure(kStoreBusy, "catalog lock unavailable within operation deadline");
    // Sleeps until the sooner of the deadline and the next retry; cancellation and the deadline
    // are checked again after waking, so at 4.995 s the wait ends at the deadline and STORE_BUSY
    // follows without another attempt.
    ctx.WaitUntil(std::min(deadline, now + kLockRetry));
    if (tw::Status s = ctx.Err(); !s.ok()) return s.error();
    if (Clock::now() >= deadline)
      return failure(kStoreBusy, "catalog lock unavailable within operation deadline");
  }
}

}  // namespace tw::store
