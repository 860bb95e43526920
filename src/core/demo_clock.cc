#include "core/demo_clock.h"

#include <algorithm>

namespace tw::core {
namespace {

class SystemClock : public DemoClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                 Clock::time_point t) override {
    if (t == Clock::time_point::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, t);
    }
  }
};

}  // namespace

std::shared_ptr<DemoClock> SystemDemoClock() {
  static const std::shared_ptr<DemoClock> clock = std::make_shared<SystemClock>();
  return clock;
}

// Starts at the real time so deadlines computed from it look ordinary in failure messages.
ManualDemoClock::ManualDemoClock() : now_(Clock::now()) {}

Clock::time_point ManualDemoClock::Now() {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

void ManualDemoClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                Clock::time_point t) {
  // The waiter registers in the same critical section in which it checks the time, and Advance
  // notifies under the waiter's own lock, so an advance between the check and the wait is
  // never missed.
  {
    std::lock_guard<std::mutex> g(mu_);
    if (now_ >= t) return;
    waiters_.push_back({lk.mutex(), &cv});
  }
  cv.wait(lk);
  // Unregister under notifyMu_ without holding the waiter's lock: Advance holds notifyMu_
  // while it touches a waiter, so once removed this waiter is never touched again.
  lk.unlock();
  {
    std::lock_guard<std::mutex> n(notifyMu_);
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const Waiter& w) { return w.cv == &cv; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  lk.lock();
}

void ManualDemoClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> n(notifyMu_);
  std::vector<Waiter> waiters;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += std::chrono::duration_cast<Clock::duration>(d);
    waiters = waiters_;
  }
  for (const Waiter& w : waiters) {
    std::lock_guard<std::mutex> g(*w.mu);
    w.cv->notify_all();
  }
}

}  // namespace tw::core
