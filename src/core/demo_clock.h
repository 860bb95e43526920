// The time source of the simulated devices and the demo monitor: response delays, request
// deadlines and the timeout tick. Tests put a manual clock in its place to drive time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cancel.h"

namespace tw::core {

class DemoClock {
 public:
  virtual ~DemoClock() = default;
  virtual Clock::time_point Now() = 0;
  // With lk held: waits until cv is notified or the clock reaches t (Clock::time_point::max()
  // waits for a notification only). May return early; the caller re-checks its condition.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                         Clock::time_point t) = 0;
};

// The steady clock of the machine.
std::shared_ptr<DemoClock> SystemDemoClock();

// A clock that moves only when told; waiters wake as it passes their time.
class ManualDemoClock : public DemoClock {
 public:
  ManualDemoClock();
  Clock::time_point Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 Clock::time_point t) override;
  void Advance(std::chrono::nanoseconds d);

 private:
  struct Waiter {
    std::mutex* mu;
    std::condition_variable* cv;
  };
  std::mutex notifyMu_;  // held by Advance while it notifies; before any waiter's lock
  std::mutex mu_;        // now_ and waiters_; taken last
  Clock::time_point now_;
  std::vector<Waiter> waiters_;
};

}  // namespace tw::core
