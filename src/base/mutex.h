// Mutexes and scoped locks that the thread-safety analysis understands (thread_annotations.h).
// They are std::mutex and std::shared_mutex underneath; native() hands the standard object to
// a condition variable.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace tw {

class TW_CAPABILITY("mutex") Mutex {
 public:
  void lock() TW_ACQUIRE() { m_.lock(); }
  void unlock() TW_RELEASE() { m_.unlock(); }
  bool try_lock() TW_TRY_ACQUIRE(true) { return m_.try_lock(); }
  std::mutex& native() { return m_; }
  // Tells the analysis the lock is held where it cannot see it: in a callback that its caller
  // runs with the lock held. Checks nothing at run time.
  void AssertHeld() const TW_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_;
};

// A reader-writer lock.
class TW_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() TW_ACQUIRE() { m_.lock(); }
  void unlock() TW_RELEASE() { m_.unlock(); }
  void lock_shared() TW_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TW_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a Mutex for its lifetime (std::lock_guard).
class TW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) TW_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() TW_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex, may let it go and take it again, and lends it to a condition variable
// (std::unique_lock).
class TW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) TW_ACQUIRE(m) : lk_(m.native()) {}
  ~UniqueLock() TW_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() TW_ACQUIRE() { lk_.lock(); }
  void unlock() TW_RELEASE() { lk_.unlock(); }
  bool owns_lock() const { return lk_.owns_lock(); }
  // For std::condition_variable::wait: the wait gives the lock back before it returns.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

// Holds a SharedMutex shared (std::shared_lock).
class TW_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) TW_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() TW_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex exclusively; may let it go early.
class TW_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) TW_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() TW_RELEASE() {
    if (held_) m_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  void unlock() TW_RELEASE() {
    m_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& m_;
  bool held_ = true;
};

}  // namespace tw
