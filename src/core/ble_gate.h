// The program-wide BLE operation gate: scanning, discovery, connecting and closing a device
// never overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/cancel.h"
#include "base/result.h"

namespace tw::core {

class OperationGate {
 public:
  // Gives the gate back; calling it again does nothing.
  using Release = std::function<void()>;

  explicit OperationGate(std::chrono::nanoseconds waitLimit = std::chrono::seconds(45))
      : waitLimit_(waitLimit) {}

  // Waits for the gate until the token is cancelled: "waiting for previous BLE operation: "
  // and the token's error.
  Result<Release> acquire(const CancelToken& token);
  // acquire, giving up after the wait limit (45 s).
  Result<Release> waitContext(const CancelToken& token);
  // Whether someone holds the gate (tests, diagnostics).
  bool held();

 private:
  std::chrono::nanoseconds waitLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace tw::core
