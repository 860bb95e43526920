// Clang thread-safety annotations. Under Clang with -Wthread-safety the compiler checks that a
// guarded field is only touched with its lock held and that locks are taken in the declared
// order; under GCC the macros are empty.
#pragma once

#if defined(__clang__)
#define TW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TW_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability).
#define TW_CAPABILITY(name) TW_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define TW_SCOPED_CAPABILITY TW_THREAD_ANNOTATION(scoped_lockable)
// A field that may only be read or written with the lock held.
#define TW_GUARDED_BY(x) TW_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee may only be touched with the lock held.
#define TW_PT_GUARDED_BY(x) TW_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this lock is taken before (after) the named ones.
#define TW_ACQUIRED_BEFORE(...) TW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TW_ACQUIRED_AFTER(...) TW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A function the caller calls with the lock held (exclusively, or at least shared).
#define TW_REQUIRES(...) TW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TW_REQUIRES_SHARED(...) TW_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// A function that takes or releases the lock and returns with it so.
#define TW_ACQUIRE(...) TW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TW_ACQUIRE_SHARED(...) TW_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TW_RELEASE(...) TW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TW_RELEASE_SHARED(...) TW_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TW_RELEASE_GENERIC(...) TW_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TW_TRY_ACQUIRE(...) TW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function the caller must call without the lock (it takes the lock itself).
#define TW_EXCLUDES(...) TW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function after which the analysis takes the lock as held.
#define TW_ASSERT_CAPABILITY(x) TW_THREAD_ANNOTATION(assert_capability(x))
// A function that returns a reference to the lock.
#define TW_RETURN_CAPABILITY(x) TW_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function; say why next to it.
#define TW_NO_THREAD_SAFETY_ANALYSIS TW_THREAD_ANNOTATION(no_thread_safety_analysis)
