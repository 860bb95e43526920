#include "base/cancel.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tw {
namespace {

const char kCanceled[] = "context canceled";
const char kDeadlineExceeded[] = "context deadline exceeded";

// Adds d to now without overflowing for very long waits.
Clock::time_point After(std::chrono::nanoseconds d) {
  Clock::time_point now = Clock::now();
  if (d > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  ~CancelState();

  bool done() const { return done_.load(std::memory_order_acquire); }
  Status Err();
  bool WaitUntil(Clock::time_point t);
  void Wait();
  uint64_t OnCancel(std::function<void()> fn);
  bool RemoveCallback(uint64_t id);
  size_t CallbackCount();
  void Cancel(const Error& err);

  // Links this new state under parent: it is cancelled, with the parent's error, when the
  // parent is.
  void Link(const std::shared_ptr<CancelState>& parent);
  // Arms the deadline timer; the state is cancelled at once when t has passed.
  void Arm(Clock::time_point t);

  std::optional<Clock::time_point> deadline;  // effective deadline, set before sharing

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> done_{false};
  Error err_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::shared_ptr<CancelState> parent_;
  uint64_t parent_callback_ = 0;
  uint64_t timer_key_ = 0;
};

namespace {

// One shared thread fires every deadline. Entries hold weak references: a token nobody
// holds any more needs no cancelling. Cancelled tokens remove their entry so early-cancelled
// long timeouts do not pile up.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    // Never destroyed: the detached thread may still run during static destruction.
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    uint64_t key = ++next_key_;
    bool earliest = queue_.empty() || at < queue_.begin()->first.first;
    queue_.emplace(std::make_pair(at, key), std::move(s));
    index_.emplace(key, at);
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(uint64_t key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    queue_.erase(std::make_pair(it->second, key));
    index_.erase(it);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::weak_ptr<CancelState> w = std::move(first->second);
      index_.erase(first->first.second);
      queue_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(Error(kDeadlineExceeded));
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  uint64_t next_key_ = 0;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_;
  std::map<uint64_t, Clock::time_point> index_;
};

}  // namespace

CancelState::~CancelState() {
  // A child dropped without being cancelled must not stay registered in its parent.
  if (parent_ && parent_callback_ != 0) parent_->RemoveCallback(parent_callback_);
  if (timer_key_ != 0) DeadlineTimer::Get().Remove(timer_key_);
}

Status CancelState::Err() {
  if (!done()) return {};
  std::lock_guard<std::mutex> lk(mu_);
  return err_;
}

bool CancelState::WaitUntil(Clock::time_point t) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_until(lk, t, [this] { return done(); });
}

void CancelState::Wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return done(); });
}

uint64_t CancelState::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!done()) {
      uint64_t id = ++next_id_;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool CancelState::RemoveCallback(uint64_t id) {
  std::lock_guard<std::mutex> lk(mu_);
  return callbacks_.erase(id) > 0;
}

size_t CancelState::CallbackCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return callbacks_.size();
}

void CancelState::Cancel(const Error& err) {
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<CancelState> parent;
  uint64_t parent_callback, timer_key;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done()) return;
    err_ = err;
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    parent = parent_;
    parent_callback = std::exchange(parent_callback_, 0);
    timer_key = std::exchange(timer_key_, 0);
  }
  cv_.notify_all();
  // Everything below runs without our lock, so callbacks may use this token freely.
  if (timer_key != 0) DeadlineTimer::Get().Remove(timer_key);
  if (parent && parent_callback != 0) parent->RemoveCallback(parent_callback);
  for (auto& [id, fn] : callbacks) fn();
}

void CancelState::Link(const std::shared_ptr<CancelState>& parent) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    parent_ = parent;
  }
  std::weak_ptr<CancelState> self = weak_from_this();
  uint64_t id = parent->OnCancel([self, p = std::weak_ptr<CancelState>(parent)] {
    auto s = self.lock();
    auto ps = p.lock();
    if (s && ps) s->Cancel(ps->Err().error());
  });
  if (id == 0) return;  // the parent was already cancelled and so is this state
  std::lock_guard<std::mutex> lk(mu_);
  // When cancelled meanwhile, the parent has already let go of the callback.
  if (!done()) parent_callback_ = id;
}

void CancelState::Arm(Clock::time_point t) {
  if (Clock::now() >= t) {
    Cancel(Error(kDeadlineExceeded));
    return;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (done()) return;
  // Lock order: a state's mu_, then the timer's; the timer never holds its lock while it
  // cancels.
  timer_key_ = DeadlineTimer::Get().Add(t, weak_from_this());
}

CancelToken::CancelToken() = default;

bool CancelToken::Cancelled() const { return state_ && state_->done(); }

Status CancelToken::Err() const { return state_ ? state_->Err() : Status(); }

bool CancelToken::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(After(d)); }

bool CancelToken::WaitUntil(Clock::time_point t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  return state_->WaitUntil(t);
}

void CancelToken::Wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  state_->Wait();
}

uint64_t CancelToken::OnCancel(std::function<void()> fn) const {
  if (!state_) {
    // Never cancelled: the callback can never run, so it is not kept.
    static std::atomic<uint64_t> ids{0};
    return std::numeric_limits<uint64_t>::max() - ids.fetch_add(1, std::memory_order_relaxed);
  }
  return state_->OnCancel(std::move(fn));
}

bool CancelToken::RemoveCallback(uint64_t id) const {
  if (!state_) return id != 0;
  return state_->RemoveCallback(id);
}

size_t CancelToken::CallbackCount() const { return state_ ? state_->CallbackCount() : 0; }

CancelSource WithCancel(const CancelToken& parent) {
  auto s = std::make_shared<CancelState>();
  if (const auto& p = parent.state()) {
    s->deadline = p->deadline;
    s->Link(p);
  }
  CancelSource src;
  src.cancel = [s] { s->Cancel(Error(kCanceled)); };
  src.token = CancelToken(s);
  return src;
}

CancelSource WithDeadline(const CancelToken& parent, Clock::time_point deadline) {
  const auto& p = parent.state();
  // The parent's earlier deadline already cancels the child, with the parent's error.
  if (p && p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto s = std::make_shared<CancelState>();
  s->deadline = deadline;
  if (p) s->Link(p);
  s->Arm(deadline);
  CancelSource src;
  src.cancel = [s] { s->Cancel(Error(kCanceled)); };
  src.token = CancelToken(s);
  return src;
}

CancelSource WithTimeout(const CancelToken& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, After(timeout));
}

bool Pause(const CancelToken& token, int64_t ms) {
  if (ms <= 0) return !token.Cancelled();
  return !token.WaitFor(std::chrono::milliseconds(ms));
}

}  // namespace tw
