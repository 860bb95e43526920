// The Manager operations of the passive protocol observer: enable, disable, reset, read,
// clear history, find the sessions of a candidate, preview an encoding.
#include <chrono>
#include <utility>

#include "base/hex.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/protocol_loop.h"
#include "core/session.h"
#include "protocol/codec.h"

namespace tw::core {
namespace {

constexpr char kNoPackageMessage[] =
    "No protocol package active. Legacy settings are retained and never auto-send.";

PassiveProtocol::Spawn Spawner(Manager& m) {
  return [&m](std::function<void()> fn) { ManagerInternal::spawn(m, std::move(fn)); };
}

}  // namespace

// Halts the session's observer when there is one; the session's mu is expected to be held, as with
// the other observer calls that do not wait.
void Session::haltObserverLocked() {
  if (passive) passive->halt();
}

// Holds `write` and then `mu` for the whole swap, so no send runs while the observer is replaced.
// Generation 0 is never accepted. A halted earlier observer may be replaced, but an enabled one
// must be disabled first. A failed `New` leaves the session's observer as it was.
tw::Result<core::ProtocolState> Manager::EnableProtocol(
    const std::string& id, const std::string& candidateID,
    std::shared_ptr<const protocol::Compiled> compiled, uint64_t generation) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> sp = *found;
  Session& s = *sp;
  tw::MutexLock w(s.write);
  tw::MutexLock lk(s.mu);
  if (s.removed || generation == 0 || generation != s.generation)
    return Error("session generation changed; review again");
  if (s.state != "connected") return Error("connect before explicit passive activation");
  if (!s.config.Protocol.empty()) return Error("detach legacy protocol first");
  if (s.passive && s.passive->enabled())
    return Error("disable current observer before switching; pending outcomes will become UNKNOWN");
  auto obs =
      PassiveProtocol::New(s.id, candidateID, std::move(compiled), generation, Spawner(*this));
  if (!obs.ok()) return obs.error();
  // Halting an observer that is already stopped only clears its enabled flag.
  if (s.passive) s.passive->halt();
  s.passive = *obs;
  s.passive->startClock(sp, Spawner(*this));
  return s.passive->state();
}

// The protocol loop is cancelled under `mu` alone, and that lock is released before `write` is
// taken, which keeps the write-then-mu order used by the other operations.
tw::Result<core::ProtocolState> Manager::DisableProtocol(const std::string& id,
                                                         uint64_t generation) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  {
    tw::MutexLock lk(s.mu);
    if (generation == s.generation)
      cancelProtocolLoopLocked(s, "Protocol DisableProtocol requested");
  }
  tw::MutexLock w(s.write);
  std::shared_ptr<PassiveProtocol> obs;
  {
    tw::MutexLock lk(s.mu);
    if (generation != s.generation) return Error("session generation changed");
    obs = s.passive;
    if (obs) obs->halt();
  }
  // The halted observer stays the session's, so its final report stays readable.
  if (obs) obs->waitDone();
  return ProtocolState(id);
}

// Rebuilds an enabled observer of the current generation from its own candidate and compiled
// package, which clears a pause caused by dropped events. The new observer is made before the old
// one is halted, so a failure leaves the old one running.
tw::Result<core::ProtocolState> Manager::ResetProtocol(const std::string& id, uint64_t generation) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> sp = *found;
  Session& s = *sp;
  {
    tw::MutexLock lk(s.mu);
    if (generation == s.generation) cancelProtocolLoopLocked(s, "Protocol ResetProtocol requested");
  }
  tw::MutexLock w(s.write);
  tw::MutexLock lk(s.mu);
  std::shared_ptr<PassiveProtocol> old = s.passive;
  if (!old || !old->enabled() || generation != s.generation || generation != old->generation)
    return Error("active package/generation required");
  auto obs =
      PassiveProtocol::New(s.id, old->candidateID, old->compiled, generation, Spawner(*this));
  if (!obs.ok()) return obs.error();
  old->halt();
  s.passive = *obs;
  s.passive->startClock(sp, Spawner(*this));
  return s.passive->state();
}

// Waits without the session lock so the report covers every event queued before the read. An
// enabled observer gets a barrier, waited on for up to `kObserverWait` (1 s). A halted one is
// waited on until its worker finishes. When the queue refuses the barrier, the result is null and
// nothing is waited for.
tw::Result<core::ProtocolState> Manager::ProtocolState(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  std::shared_ptr<PassiveProtocol> obs;
  std::shared_ptr<ObserverBarrier> barrier;
  bool enabled = false;
  uint64_t generation = 0;
  {
    tw::MutexLock lk(s.mu);
    obs = s.passive;
    generation = s.generation;
    if (!obs) {
      core::ProtocolState v;
      v.HistoryWatermark = s.historyWatermark;
      v.Loop = protocolLoopStateLocked(s);
      v.SessionID = s.id;
      v.Generation = s.generation;
      v.Status = "disabled";
      v.LegacyProtocol = s.config.Protocol;
      v.Message = kNoPackageMessage;
      return v;
    }
    // An observer left over from an earlier connection generation is halted here, so the read
    // below waits for its final report.
    if (s.generation != obs->generation) obs->halt();
    enabled = obs->enabled();
    if (enabled) barrier = obs->offerBarrier();
  }
  if (!enabled) {
    obs->waitDone();
  } else if (barrier &&
             obs->waitBarrier(*barrier, kObserverWait) == PassiveProtocol::Waited::kTimeout) {
    return Error("observer busy");
  }

  core::ProtocolState v = obs->state();
  // After the unlocked wait, the observer and generation are checked again, and the read fails if
  // either changed in between.
  tw::MutexLock lk(s.mu);
  if (s.passive != obs || s.generation != generation)
    return Error("protocol identity changed during state read; refresh");
  v.Generation = s.generation;
  v.LegacyProtocol = s.config.Protocol;
  v.HistoryWatermark = s.historyWatermark;
  v.Loop = protocolLoopStateLocked(s);
  // Only results whose first request record comes after the watermark are kept, and results
  // without a request source are dropped. With watermark 120, a result starting at record 118 is
  // hidden and one at 121 is kept.
  std::vector<protocol::Result> kept;
  for (auto& r : v.History)
    if (!r.requestSource.empty() && r.requestSource.front().recordID > s.historyWatermark)
      kept.push_back(std::move(r));
  v.History = std::move(kept);
  return v;
}

tw::Result<core::ProtocolState> Manager::ClearProtocolHistory(const std::string& id,
                                                              uint64_t generation,
                                                              const std::string& instanceID) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  {
    tw::MutexLock lk(s.mu);
    // With no observer, only an empty instance ID matches.
    const bool match = generation == s.generation &&
                       (s.passive ? s.passive->instanceID == instanceID : instanceID.empty());
    if (!match) return Error("history identity changed; refresh current connection");
    // Nothing is deleted: later state reads hide every result whose first request record is at or
    // before this log sequence.
    s.historyWatermark = s.log.sequence();
  }
  return ProtocolState(id);
}

std::vector<core::ProtocolState> Manager::ActiveProtocolCandidate(const std::string& candidateID) {
  std::vector<std::shared_ptr<Session>> all;
  {
    tw::ReaderLock lk(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<core::ProtocolState> out;
  for (auto& s : all) {
    tw::MutexLock lk(s->mu);
    if (s->passive && s->passive->candidateID == candidateID && s->passive->enabled())
      out.push_back(s->passive->state());
  }
  return out;
}

// Only encodes the frame for display; nothing is sent. The package hash and generation must still
// match what the caller reviewed, and the observer must still be observing rather than paused or
// failed.
tw::Result<ProtocolPreview> Manager::PreviewProtocolEncode(
    const std::string& id, const std::string& command, int64_t sequence,
    const std::map<std::string, int64_t>& args, const std::string& packageHash,
    uint64_t generation) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  const PassiveProtocol* obs = s.passive.get();
  if (!obs || !obs->enabled() || obs->generation != generation || s.generation != generation ||
      obs->packageHash() != packageHash)
    return Error("preview invalidated: generation or package changed");
  if (!obs->stream->Observing()) return Error("observer paused/failed; reset before preview");
  protocol::EncodeResult r = protocol::Encode(*obs->compiled, command, sequence, args);
  ProtocolPreview out;
  out.PackageHash = packageHash;
  out.Generation = generation;
  out.Hex = HexLower(r.frame);
  out.Diagnostics = std::move(r.diagnostics);
  return out;
}

}  // namespace tw::core
