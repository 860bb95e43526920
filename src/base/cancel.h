// Cancellation tokens: a token is cancelled by its cancel function, by its deadline, or when
// its parent is cancelled. Err() gives "context canceled" or "context deadline exceeded".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tw {

using Clock = std::chrono::steady_clock;

class CancelState;
struct CancelSource;

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken();
  static CancelToken Background() { return CancelToken(); }

  bool Cancelled() const;
  // Empty status while live, else "context canceled" / "context deadline exceeded".
  Status Err() const;
  // Waits until the token is cancelled or the time passes. True when cancelled.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until cancelled (never returns for Background()).
  void Wait() const;
  // Runs fn once, on cancellation (immediately, on this thread, if already cancelled).
  // Returns an id for RemoveCallback; 0 when fn already ran.
  uint64_t OnCancel(std::function<void()> fn) const;
  // True when the callback was removed before it ran. False when it has run or is about to
  // run on the cancelling thread: removal does not wait for a running callback.
  bool RemoveCallback(uint64_t id) const;

  // Callbacks registered and not yet run or removed, children included (diagnostics, tests).
  size_t CallbackCount() const;

  const std::shared_ptr<CancelState>& state() const { return state_; }

 private:
  friend struct CancelSource;
  friend CancelSource WithCancel(const CancelToken& parent);
  friend CancelSource WithDeadline(const CancelToken& parent, Clock::time_point deadline);
  explicit CancelToken(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

// The cancel side of a token. Calling Cancel more than once is harmless.
struct CancelSource {
  CancelToken token;
  std::function<void()> cancel;
};

// A child is cancelled with its parent's error when the parent is; cancelling the child
// leaves the parent alone and unregisters the child from it.
CancelSource WithCancel(const CancelToken& parent);
// Cancelled with "context deadline exceeded" at the deadline, or with the parent when the
// parent's deadline is earlier.
CancelSource WithDeadline(const CancelToken& parent, Clock::time_point deadline);
CancelSource WithTimeout(const CancelToken& parent, std::chrono::nanoseconds timeout);

// Waits ms milliseconds unless the token is cancelled first. True when the time elapsed.
// ms <= 0 does not wait: true unless the token is already cancelled.
bool Pause(const CancelToken& token, int64_t ms);

}  // namespace tw
