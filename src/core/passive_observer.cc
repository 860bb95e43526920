/*
 * Runs the passive observer of one session and connection generation. `New` builds the engine's
 * incremental stream and a random instance ID, then starts a worker thread. With the session's mu
 * held, `enqueue`, `enqueueWrite` and `offerBarrier` stamp each event with the next ordinal and a
 * time since `origin`, then place it in a fixed ring under `qmu_` without waiting. `run` drains
 * the ring in order and `process` feeds the engine, pausing on a skipped ordinal or an engine
 * error. `halt` sets `stop_`, which ends both the worker (which reports a final gap and sets
 * `done_`) and the clock; waiters learn of barriers, `done_` and `clockDone_` through `signalCv_`.
 */
#include "core/passive_observer.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/hex.h"
#include "core/session.h"

namespace tw::core {

tw::Result<std::shared_ptr<PassiveProtocol>> PassiveProtocol::New(
    std::string sessionID, std::string candidateID,
    std::shared_ptr<const protocol::Compiled> compiled, uint64_t generation, const Spawn& spawn) {
  auto stream = protocol::NewIncremental(compiled, generation);
  if (!stream.ok()) return stream.error();
  // The 16 random bytes become a 32-character hex instance ID, which `ClearProtocolHistory`
  // matches against.
  auto random = RandomBytes(16);
  if (!random.ok()) return random.error();
  std::shared_ptr<PassiveProtocol> p(new PassiveProtocol(HexLower(*random), std::move(compiled),
                                                         std::move(*stream), std::move(sessionID),
                                                         std::move(candidateID), generation));
  // Enabled is set before the worker starts, so events are accepted at once.
  p->enabled_.store(true);
  // The worker's copy of `p` keeps the observer alive until `run` returns.
  spawn([p] { p->run(); });
  return p;
}

PassiveProtocol::PassiveProtocol(std::string instanceID,
                                 std::shared_ptr<const protocol::Compiled> compiled,
                                 std::unique_ptr<protocol::Incremental> stream,
                                 std::string sessionID, std::string candidateID,
                                 uint64_t generation)
    : instanceID(std::move(instanceID)),
      compiled(std::move(compiled)),
      stream(std::move(stream)),
      sessionID(std::move(sessionID)),
      candidateID(std::move(candidateID)),
      generation(generation),
      origin(std::chrono::steady_clock::now()) {}

PassiveProtocol::~PassiveProtocol() = default;

const std::string& PassiveProtocol::packageHash() const { return protocol::Hash(*compiled); }

// Milliseconds since construction on the steady clock, so the times never go backwards.
int64_t PassiveProtocol::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               origin)
      .count();
}

// The slot index wraps: with head 60 and count 6, the new event goes to slot 2. A refused event
// has already taken its ordinal, so the worker later sees the gap.
bool PassiveProtocol::offer(Event&& e) {
  std::lock_guard<std::mutex> lk(qmu_);
  if (stop_ || count_ == kObserverQueue) return false;
  ring_[(head_ + count_) % kObserverQueue] = std::move(e);
  count_++;
  workCv_.notify_one();
  return true;
}

void PassiveProtocol::enqueue(uint64_t record, bool tx, std::string_view bytes) {
  if (!enabled_.load()) return;
  Event e;
  e.ordinal = ++ordinal;
  e.at = now();
  e.record = record;
  e.tx = tx;
  e.bytes.assign(bytes.data(), bytes.size());
  observations++;
  (void)offer(std::move(e));
}

void PassiveProtocol::enqueueWrite(bool begin, uint64_t frontier, bool complete) {
  if (!enabled_.load()) return;
  Event e;
  e.writeBegin = begin;
  e.writeEnd = !begin;
  e.writeComplete = complete;
  e.frontier = frontier;
  e.ordinal = ++ordinal;
  e.at = now();
  observations++;
  (void)offer(std::move(e));
}

// An accepted barrier is not counted as an observation. A refused one is counted, because its
// skipped ordinal pauses the observer.
std::shared_ptr<ObserverBarrier> PassiveProtocol::offerBarrier() {
  if (!enabled_.load()) return nullptr;
  Event e;
  e.ordinal = ++ordinal;
  e.at = now();
  e.barrier = std::make_shared<ObserverBarrier>();
  auto barrier = e.barrier;
  if (!offer(std::move(e))) {
    observations++;
    return nullptr;
  }
  return barrier;
}

// The flag is cleared before taking the queue lock, so new enqueues return early at once. Both the
// worker and the clock are woken.
void PassiveProtocol::halt() {
  enabled_.store(false);
  std::lock_guard<std::mutex> lk(qmu_);
  if (stop_) return;
  stop_ = true;
  workCv_.notify_all();
  stopCv_.notify_all();
}

// A pause lasts for the rest of this observer's life. If `last` is 7 and the event's ordinal is 9,
// ordinal 8 was refused, so a gap is reported. Even while paused, a barrier is still closed, so
// its waiters never time out.
void PassiveProtocol::process(Event& e, bool& paused, uint64_t& last) {
  protocol::Incremental& in = *stream;
  // The engine calls made here are never cancelled.
  const CancelToken never = CancelToken::Background();
  if (!paused && e.ordinal != last + 1) {
    in.Gap(e.at, kQueueDroppedReason);
    paused = true;
  }
  last = e.ordinal;
  Status st;
  if (e.barrier) {
    if (!paused) st = in.Advance(never, e.at);
  } else if (!paused) {
    if (e.writeBegin) {
      st = in.BeginWrite(never, e.at, generation, e.frontier);
    } else if (e.writeEnd) {
      st = in.EndWrite(never, e.at, generation, e.writeComplete);
    } else {
      st = in.Feed(never, e.at, generation, e.record, e.tx, e.bytes);
    }
  }
  if (!st.ok()) {
    in.Gap(e.at, st.message());
    paused = true;
  }
  if (e.barrier) {
    std::lock_guard<std::mutex> lk(qmu_);
    e.barrier->closed = true;
    signalCv_.notify_all();
  }
}

void PassiveProtocol::run() {
  bool paused = false;
  uint64_t last = 0;
  Event e;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(qmu_);
      workCv_.wait(lk, [&] { return stop_ || count_ > 0; });
      // Stopping wins over queued events, which are then left unprocessed.
      if (stop_) break;
      e = std::move(ring_[head_]);
      // Resetting the slot releases the moved-from bytes and barrier pointer.
      ring_[head_] = Event{};
      head_ = (head_ + 1) % kObserverQueue;
      count_--;
    }
    process(e, paused, last);
  }
  // The final gap is reported outside `qmu_`, after the loop has ended.
  stream->Gap(now(), kObserverStoppedReason);
  std::lock_guard<std::mutex> lk(qmu_);
  // Events still queued are dropped unprocessed; their barriers stay open and their waiters
  // wake on done.
  for (auto& slot : ring_) slot = Event{};
  count_ = 0;
  done_ = true;
  signalCv_.notify_all();
}

void PassiveProtocol::startClock(const std::shared_ptr<Session>& session, const Spawn& spawn) {
  {
    std::lock_guard<std::mutex> lk(qmu_);
    // Lets `waitStopped` know whether it must also wait for the clock.
    clockStarted_ = true;
  }
  std::weak_ptr<Session> weak = session;
  // The clock holds the observer, never the session, so a removed session is not kept alive.
  std::shared_ptr<PassiveProtocol> self = shared_from_this();
  spawn([self, weak] { self->clock(weak); });
}

// Ends when stopped, when the session is gone, or when the session's observer, generation or
// enabled flag no longer matches. With a 50 ms period, if the 100 ms tick runs late at 180 ms, the
// next deadline becomes 180 rather than 150.
void PassiveProtocol::clock(std::weak_ptr<Session> weak) {
  auto next = std::chrono::steady_clock::now() + kObserverClock;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(qmu_);
      if (stopCv_.wait_until(lk, next, [&] { return stop_; })) break;
    }
    // After a stall, tick once and resume the period from now instead of catching up.
    next = std::max(next + kObserverClock, std::chrono::steady_clock::now());
    auto s = weak.lock();
    if (!s) break;
    tw::MutexLock lk(s->mu);
    if (s->passive.get() != this || s->generation != generation || !enabled_.load()) break;
    (void)offerBarrier();
  }
  std::lock_guard<std::mutex> lk(qmu_);
  clockDone_ = true;
  signalCv_.notify_all();
}

PassiveProtocol::Waited PassiveProtocol::waitBarrier(const ObserverBarrier& barrier,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(qmu_);
  // A closed barrier is reported ahead of `done_`, even when both are set.
  signalCv_.wait_for(lk, timeout, [&] { return barrier.closed || done_; });
  if (barrier.closed) return Waited::kClosed;
  if (done_) return Waited::kDone;
  return Waited::kTimeout;
}

void PassiveProtocol::waitDone() {
  std::unique_lock<std::mutex> lk(qmu_);
  signalCv_.wait(lk, [&] { return done_; });
}

void PassiveProtocol::waitStopped() {
  std::unique_lock<std::mutex> lk(qmu_);
  signalCv_.wait(lk, [&] { return done_ && (!clockStarted_ || clockDone_); });
}

// Status priority: engine runtime error, then disabled, then paused, then observing. Session-level
// fields are left for the caller; `ProtocolState` overwrites the generation and history.
core::ProtocolState PassiveProtocol::state() const {
  core::ProtocolState v;
  v.Report = stream->Snapshot();
  const bool on = enabled_.load();
  if (v.Report.status == protocol::kStatusRuntimeError) {
    v.Status = "error";
  } else if (!on) {
    v.Status = "disabled";
  } else if (v.Report.status == protocol::kStatusPaused) {
    v.Status = "paused";
  } else {
    v.Status = "observing";
  }
  v.History = v.Report.results;
  v.Loop.Status = "idle";
  v.InstanceID = instanceID;
  v.ReportGeneration = generation;
  v.Generation = generation;
  v.SessionID = sessionID;
  v.PackageHash = packageHash();
  v.CandidateID = candidateID;
  v.Enabled = on;
  v.Message = kPassiveMessage;
  return v;
}

}  // namespace tw::core
