// The passive protocol observer of one session and connection generation: the session's log
// records and write boundaries go into a 64-slot queue that never blocks the session, and one
// worker thread hands them to the engine's Incremental observer in wire order. Loss is
// detected by ordinals: a missing one pauses the observer for good (until it is replaced). A
// clock thread queues a barrier every 50 ms so request deadlines expire when nothing arrives.
// It never writes to the device.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/protocol_types.h"
#include "protocol/compiled.h"
#include "protocol/incremental.h"

namespace tw::core {

struct Session;

inline constexpr size_t kObserverQueue = 64;
inline constexpr auto kObserverClock = std::chrono::milliseconds(50);
inline constexpr auto kObserverWait = std::chrono::seconds(1);

inline constexpr char kQueueDroppedReason[] =
    "Observation queue dropped records; paused until explicit Reset; pending UNKNOWN";
inline constexpr char kObserverStoppedReason[] =
    "Observer disabled or connection generation changed; pending outcomes UNKNOWN";
inline constexpr char kPassiveMessage[] =
    "Passive observation only; no commands sent. Retained result/evidence windows are bounded.";

// A one-shot signal closed by the worker once it has fed every event before it to the engine.
struct ObserverBarrier {
  bool closed = false;  // guarded by the observer's queue lock
};

class PassiveProtocol : public std::enable_shared_from_this<PassiveProtocol> {
 public:
  // Starts a background thread; the session core's Manager::spawn, so threads are joined.
  using Spawn = std::function<void(std::function<void()>)>;

  // Makes the engine's observer and the instance identity, then starts the worker.
  static tw::Result<std::shared_ptr<PassiveProtocol>> New(
      std::string sessionID, std::string candidateID,
      std::shared_ptr<const protocol::Compiled> compiled, uint64_t generation, const Spawn& spawn);
  ~PassiveProtocol();
  PassiveProtocol(const PassiveProtocol&) = delete;
  PassiveProtocol& operator=(const PassiveProtocol&) = delete;

  // The current command preview; guarded by the session's mu.
  std::string previewToken;
  std::string previewProof;
  uint64_t previewCounter = 0;

  const std::string instanceID;
  const std::shared_ptr<const protocol::Compiled> compiled;
  const std::unique_ptr<protocol::Incremental> stream;
  const std::string sessionID;
  const std::string candidateID;
  const uint64_t generation;
  const std::chrono::steady_clock::time_point origin;

  // Events offered so far, refused ones included; guarded by the session's mu.
  uint64_t ordinal = 0;
  // Events offered so far that carry an observation: every record and write boundary, and
  // every event the queue refused (a refusal pauses the observer at the next event). Accepted
  // barriers are left out: the worker only advances the engine's clock for them, so a clock
  // tick or a state read queued while a command waits changes nothing the command is prepared
  // from. Guarded by the session's mu.
  uint64_t observations = 0;

  bool enabled() const { return enabled_.load(); }
  const std::string& packageHash() const;

  // --- With the session's mu held. None of them waits.
  // One log record piece.
  void enqueue(uint64_t record, bool tx, std::string_view bytes);
  // A write boundary: begin with the last record sequence before the write, or end.
  void enqueueWrite(bool begin, uint64_t frontier, bool complete);
  // Offers a barrier; null when the observer is disabled or the queue refused it (the
  // ordinal is consumed either way once enabled).
  std::shared_ptr<ObserverBarrier> offerBarrier();
  // Clears enabled and stops the worker and the clock. Later calls only clear the flag.
  void halt();
  // Starts the 50 ms clock of this observer on the session.
  void startClock(const std::shared_ptr<Session>& session, const Spawn& spawn);

  // --- With no session lock held.
  enum class Waited { kClosed, kDone, kTimeout };
  // Waits for the first of: the barrier closed, the worker done, the timeout.
  Waited waitBarrier(const ObserverBarrier& barrier, std::chrono::milliseconds timeout);
  // Waits until the worker has finished.
  void waitDone();
  // Waits until the worker and the clock have both finished (halt first).
  void waitStopped();

  // The observer's own view (no session-level fields).
  core::ProtocolState state() const;

 private:
  struct Event {
    bool writeBegin = false;
    bool writeEnd = false;
    bool writeComplete = false;
    uint64_t frontier = 0;
    uint64_t ordinal = 0;
    int64_t at = 0;
    uint64_t record = 0;
    bool tx = false;
    std::string bytes;
    std::shared_ptr<ObserverBarrier> barrier;
  };

  PassiveProtocol(std::string instanceID, std::shared_ptr<const protocol::Compiled> compiled,
                  std::unique_ptr<protocol::Incremental> stream, std::string sessionID,
                  std::string candidateID, uint64_t generation);

  int64_t now() const;
  // Offers an event (ordinal already assigned) without waiting; false when the queue is full.
  bool offer(Event&& e);
  void run();
  void clock(std::weak_ptr<Session> session);
  // One event, in order.
  void process(Event& e, bool& paused, uint64_t& last);

  std::atomic<bool> enabled_{false};

  // The queue, the stop and done signals and every barrier's flag.
  mutable std::mutex qmu_;
  std::condition_variable workCv_;    // the worker: an event or stop
  std::condition_variable stopCv_;    // the clock: stop
  std::condition_variable signalCv_;  // waiters: a barrier closed, done, clock done
  std::array<Event, kObserverQueue> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool stop_ = false;
  bool done_ = false;
  bool clockStarted_ = false;
  bool clockDone_ = false;
};

}  // namespace tw::core
