// Cancellation tokens: a token is cancelled by its cancel function, by its deadline, or when
// its parent is cancelled. Err() gives "context canceled" or "context deadline exceeded".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"

namespace tw {

using Clock = std::chrono::steady_clock;

class CancelState;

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
  // True when the callback was removed before it ran.
  bool RemoveCallback(uint64_t id) const;

  const std::shared_ptr<CancelState>& state() const { return state_; }

 private:
  friend struct CancelSource;
  explicit CancelToken(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

// The cancel side of a token. Calling Cancel more than once is harmless.
struct CancelSource {
  CancelToken token;
  std::function<void()> cancel;
};

CancelSource WithCancel(const CancelToken& parent);
CancelSource WithDeadline(const CancelToken& parent, Clock::time_point deadline);
CancelSource WithTimeout(const CancelToken& parent, std::chrono::nanoseconds timeout);

// Waits ms milliseconds unless the token is cancelled first. True when the time elapsed.
bool Pause(const CancelToken& token, int64_t ms);

}  // namespace tw
