/*
 * Runs one committed command repeatedly on its own thread, as the session's job. StartProtocolLoop
 * commits the first frame under the write lock, registers a ProtocolLoop with a fresh job number
 * and cancel source, claims the job slot, and spawns runProtocolLoop with that prepared frame.
 * Each iteration holds the write lock while it validates, commits a new sequence (except on the
 * first iteration), and sends. It then records the outcome under mu and decides whether to
 * continue, complete, fail or stop. Cancellation goes through cancelProtocolLoopLocked, and the
 * loop thread signals closeDone when it exits.
 */
#include "core/protocol_loop.h"

#include <limits>
#include <utility>

#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/passive_observer.h"
#include "core/protocol_command.h"
#include "core/session.h"

namespace tw::core {
namespace {

constexpr char kCanceledOrSuperseded[] = "protocol loop canceled or superseded";
constexpr char kFutureCanceled[] = "Future protocol writes canceled";

// "running" and "stopping" are the states that still hold a loop open. The others are final.
bool ActiveStatus(const std::string& status) { return status == "running" || status == "stopping"; }

void SaturatingAdd(uint64_t& n) {
  // Counters stop at the maximum instead of wrapping to zero.
  if (n < std::numeric_limits<uint64_t>::max()) n++;
}

// mu held: frees the session's job slot when it is still this loop's.
void FreeJobSlotLocked(Session& s, const ProtocolLoop& loop) TW_REQUIRES(s.mu) {
  // Frees the slot only when the session's current job number is still this loop's, so a newer
  // job's slot is never released.
  if (s.jobID != loop.jobID) return;
  s.jobRunning = false;
  s.jobCancel = nullptr;
}

// Ends the loop with a final status, unless it was already stopped by a cancellation whose
// reason the user should keep seeing.
void finishProtocolLoop(Session& s, ProtocolLoop& loop, const std::string& status,
                        const std::string& message) {
  tw::MutexLock lk(s.mu);
  // A loop that is no longer the session's loop is left untouched.
  if (s.protocolLoop.get() != &loop) return;
  loop.inFlight = false;
  // A loop already marked "stopped" keeps the cancellation message. A "stopping" loop, or a
  // running one, takes the new status.
  if (ActiveStatus(loop.state.Status)) {
    loop.state.Status = status;
    loop.state.Message = message;
  }
  loop.state.Running = false;
  FreeJobSlotLocked(s, loop);
}

void runProtocolLoop(Manager& m, const std::shared_ptr<Session>& sp,
                     const std::shared_ptr<ProtocolLoop>& loop, ProtocolCommandPrepared first) {
  Session& s = *sp;
  for (uint64_t i = 0;; i++) {
    // Checked before taking the write lock, so a cancelled loop never waits for it.
    if (loop->ctx.Cancelled()) {
      finishProtocolLoop(s, *loop, "stopped", kFutureCanceled);
      break;
    }
    // The write lock is held through validation, commit and send so that no other write lands
    // between them.
    tw::UniqueLock w(s.write);
    Status valid;
    {
      tw::MutexLock lk(s.mu);
      valid = validProtocolLoopLocked(s, loop.get());
    }
    // The write lock is released before finishing, because finishProtocolLoop takes mu.
    if (!valid.ok()) {
      w.unlock();
      finishProtocolLoop(s, *loop, "stopped", valid.message());
      break;
    }
    // Iteration 0 sends the frame committed by StartProtocolLoop. Later iterations commit again
    // with the loop passed in, which makes the proof check skip the token and instead validate the
    // loop.
    tw::Result<ProtocolCommandPrepared> prepared =
        i == 0 ? tw::Result<ProtocolCommandPrepared>(first)
               : protocolCommandLocked(s, loop->request, true, false, loop.get());
    tw::Result<ProtocolCommandSendResult> result =
        prepared.ok() ? sendPreparedProtocolLocked(m, s, loop->jobID, *prepared)
                      : tw::Result<ProtocolCommandSendResult>(prepared.error());
    w.unlock();

    // Results are recorded under mu after the write lock is released. If the loop was replaced
    // meanwhile, the outcome is dropped.
    tw::UniqueLock lk(s.mu);
    if (s.protocolLoop != loop) break;
    ProtocolLoopState& st = loop->state;
    if (result.ok()) {
      st.LastWrite = *result;
      // Attempted and sent are counted separately. A write_error counts as attempted but not as
      // sent.
      if (result->Attempted) SaturatingAdd(st.AttemptedCount);
      if (result->Status == "sent") SaturatingAdd(st.SentCount);
    }
    // Cancellation takes priority over the write result, but the last write outcome has already
    // been recorded above.
    if (loop->ctx.Cancelled()) {
      // A cancellation while no write was in flight already stopped the loop with its reason.
      if (ActiveStatus(st.Status)) {
        st.Status = "stopped";
        st.Message = "Future writes canceled; last committed write outcome is retained";
      }
      st.Running = false;
    } else if (!result.ok() || result->Status != "sent") {
      st.Status = "failed";
      st.Running = false;
      st.Message = result.ok() ? result->Message : result.message();
    }
    if (st.Running) {
      // Count 0 runs until stopped. Otherwise the loop completes once enough writes were sent. For
      // example, count 3 completes right after the third "sent" with no further pause.
      if (st.Count >= 1 && st.SentCount >= static_cast<uint64_t>(st.Count)) {
        lk.unlock();
        finishProtocolLoop(s, *loop, "completed",
                           "Requested transport writes completed; device acknowledgements are "
                           "separate");
        break;
      }
      // The interval is copied before mu is dropped, so the pause does not read loop state without
      // the lock.
      const int64_t interval = st.IntervalMS;
      lk.unlock();
      // When Pause returns false, the loop ends as stopped.
      if (!Pause(loop->ctx, interval)) {
        finishProtocolLoop(s, *loop, "stopped", kFutureCanceled);
        break;
      }
      continue;
    }
    // Reached only after a stop or failure set Running false. The slot is freed while mu is still
    // held.
    FreeJobSlotLocked(s, *loop);
    break;
  }
  // Cancelling on every exit path leaves the context cancelled, and closeDone then releases any
  // waitDone caller.
  loop->cancel();
  loop->closeDone();
}

}  // namespace

void ProtocolLoop::closeDone() {
  std::lock_guard<std::mutex> lk(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void ProtocolLoop::waitDone() {
  std::unique_lock<std::mutex> lk(doneMu_);
  // The predicate guards against spurious wakeups and returns at once if the loop has already
  // finished.
  doneCv_.wait(lk, [&] { return done_; });
}

bool Session::loopActiveLocked() const {
  return protocolLoop && ActiveStatus(protocolLoop->state.Status);
}

void Session::cancelLoopLocked(const std::string& reason) {
  cancelProtocolLoopLocked(*this, reason);
}

void cancelProtocolLoopLocked(Session& s, const std::string& reason) {
  ProtocolLoop* loop = s.protocolLoop.get();
  // Loops that are already final, or missing, are ignored, so a repeated stop changes nothing.
  if (!loop || !ActiveStatus(loop->state.Status)) return;
  loop->cancel();
  loop->state.Running = false;
  loop->state.Message =
      reason + "; future writes canceled, committed native write cannot be withdrawn";
  // A loop marked in flight keeps its job slot as "stopping" until its thread finishes. Otherwise
  // it is stopped and the slot is freed now.
  if (loop->inFlight) {
    loop->state.Status = "stopping";
  } else {
    loop->state.Status = "stopped";
    FreeJobSlotLocked(s, *loop);
  }
}

Status validProtocolLoopLocked(Session& s, const ProtocolLoop* loop) {
  // The first group of checks tests whether this loop still owns the session's job. The second,
  // below, tests whether the connection and instance it was started on still match.
  if (!loop || s.protocolLoop.get() != loop || loop->jobID != s.jobID || loop->ctx.Cancelled() ||
      loop->state.Status != "running" || !s.jobRunning)
    return Error(kCanceledOrSuperseded);
  const PassiveProtocol* obs = s.passive.get();
  if (s.removed || s.state != "connected" || s.generation != loop->request.Generation || !obs ||
      !obs->enabled() || obs->instanceID != loop->request.InstanceID ||
      obs->packageHash() != loop->request.PackageHash)
    return Error("protocol loop connection/instance changed");
  return {};
}

ProtocolLoopState protocolLoopStateLocked(const Session& s) {
  if (s.protocolLoop) return s.protocolLoop->state;
  ProtocolLoopState idle;
  idle.SessionID = s.id;
  idle.Generation = s.generation;
  idle.Status = "idle";
  return idle;
}

// ---- Manager operations ------------------------------------------------------------------------

tw::Result<ProtocolLoopState> Manager::StartProtocolLoop(const ProtocolCommandRequest& request,
                                                         int64_t intervalMS, int64_t count) {
  // Each iteration must commit a new sequence, so manual sequences are refused.
  if (request.SeqMode != "auto") return Error("protocol loop requires automatic sequence");
  // Intervals are 10 to 60000 ms inclusive and counts 0 to 1000000, where 0 means continuous.
  if (intervalMS < kLoopMinInterval || intervalMS > kLoopMaxInterval || count < 0 ||
      count > kLoopMaxCount)
    return Error("loop requires interval10..60000ms and count0..1000000 (0 continuous)");
  auto found = ManagerInternal::get(*this, request.SessionID);
  if (!found.ok()) return found.error();
  std::shared_ptr<Session> sp = *found;
  Session& s = *sp;
  // The write lock is held from the slot check through registration, so the first commit and the
  // loop's creation cannot be split by another write.
  tw::MutexLock w(s.write);
  {
    tw::MutexLock lk(s.mu);
    if (s.jobRunning || s.loopActiveLocked())
      return Error("stop the existing job before starting protocol loop");
  }
  ProtocolCommandRequest req = request;  // the loop keeps its own copy of the arguments
  // direct true repeats the job-slot check, and the loop pointer is null because the loop is not
  // registered yet.
  auto first = protocolCommandLocked(s, req, true, true, nullptr);
  if (!first.ok()) return first.error();

  auto loop = std::make_shared<ProtocolLoop>();
  core::ProtocolLoopState out;
  {
    tw::MutexLock lk(s.mu);
    // mu was released inside the commit, so identity and the job slot are checked again before
    // registering. On failure the sequence is already reserved and stays used.
    auto obs = commandInstance(s, req);
    if (!obs.ok()) return obs.error();
    if (s.jobRunning || s.loopActiveLocked())
      return Error("job started while preparing; sequence conservatively retained");
    CancelSource src = WithCancel(CancelToken::Background());
    loop->ctx = src.token;
    loop->cancel = src.cancel;
    // Pre-increment gives the new job a number no earlier job had. For example, job 4 before gives
    // job 5 and JobID "inst/5".
    loop->jobID = ++s.jobID;
    loop->request = req;
    core::ProtocolLoopState& st = loop->state;
    st.JobID = req.InstanceID + "/" + std::to_string(loop->jobID);
    st.SessionID = req.SessionID;
    st.Generation = req.Generation;
    st.PackageHash = req.PackageHash;
    st.InstanceID = req.InstanceID;
    st.Status = "running";
    st.Running = true;
    st.Command = req.Command;
    st.Args = req.Args;
    st.Format = req.Format;
    st.IntervalMS = intervalMS;
    st.Count = count;
    st.Message = "Explicit single-command loop; counts mean transport acceptance, not device ACK";
    // The loop, the cancel function and the busy flag are published together under mu, so any
    // other checker sees the loop fully set up.
    s.protocolLoop = loop;
    s.jobCancel = src.cancel;
    s.jobRunning = true;
    out = st;
  }
  // The thread owns shared pointers to the session and the loop, so both outlive this call. The
  // committed first frame is moved into the thread.
  ManagerInternal::spawn(
      *this, [this, sp, loop, p = std::move(*first)] { runProtocolLoop(*this, sp, loop, p); });
  return out;
}

tw::Result<ProtocolLoopState> Manager::StopProtocolLoop(const std::string& id,
                                                        const std::string& jobID) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  // With no loop at all, the idle state is returned instead of an error.
  if (!s.protocolLoop) return protocolLoopStateLocked(s);
  // The caller must name the exact current job, so a stop meant for an earlier loop cannot cancel
  // a newer one.
  if (jobID.empty() || jobID != s.protocolLoop->state.JobID)
    return Error("loop job identity changed; refresh before stopping");
  cancelProtocolLoopLocked(s, "Host stop requested");
  return protocolLoopStateLocked(s);
}

tw::Result<ProtocolLoopState> Manager::ProtocolLoopState(const std::string& id) {
  auto found = ManagerInternal::get(*this, id);
  if (!found.ok()) return found.error();
  Session& s = **found;
  tw::MutexLock lk(s.mu);
  // Returned by value under mu, so the caller gets a consistent snapshot.
  return protocolLoopStateLocked(s);
}

}  // namespace tw::core
