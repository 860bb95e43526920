// A protocol loop: one declared command written at a fixed interval with automatically
// allocated sequences, occupying the session's job slot. Internal to the session core.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "core/protocol_types.h"
#include "core/session.h"

namespace tw::core {

struct Session;

inline constexpr int64_t kLoopMinInterval = 10;
inline constexpr int64_t kLoopMaxInterval = 60000;
inline constexpr int64_t kLoopMaxCount = 1000000;

struct ProtocolLoop {
  ProtocolLoopState state;         // session mu
  ProtocolCommandRequest request;  // with a private copy of the arguments
  uint64_t jobID = 0;              // the session's job number
  CancelToken ctx;
  std::function<void()> cancel;
  bool inFlight = false;  // session mu: a loop write is in progress

  // Closed when the loop thread ends.
  void closeDone();
  void waitDone();

 private:
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

// mu held. "protocol loop canceled or superseded" or "protocol loop connection/instance
// changed" when the loop may not write any more.
Status validProtocolLoopLocked(Session& s, const ProtocolLoop* loop) TW_REQUIRES(s.mu);
// mu held: a copy of the session's loop state, or the idle state.
ProtocolLoopState protocolLoopStateLocked(const Session& s) TW_REQUIRES(s.mu);
// mu held: cancels a running or stopping loop with the reason.
void cancelProtocolLoopLocked(Session& s, const std::string& reason) TW_REQUIRES(s.mu);

}  // namespace tw::core
