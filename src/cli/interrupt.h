// A cancellation token fired by SIGINT or SIGTERM. The signals are blocked in every thread
// and taken by one watcher thread, so no handler runs on an arbitrary thread.
#pragma once

#include <atomic>
#include <thread>

#include "base/cancel.h"

namespace tw::cli {

class InterruptWatcher {
 public:
  // Must be constructed before any other thread starts, so that they inherit the mask.
  InterruptWatcher();
  ~InterruptWatcher();
  const CancelToken& token() const { return source_.token; }
  bool Fired() const { return source_.token.Cancelled(); }

 private:
  CancelSource source_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tw::cli
