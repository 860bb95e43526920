// The live observer's calls: per-call accounting, feeding, time, gaps, snapshots and command
// preparation with sequence reservation.
#include "protocol/incremental.h"

#include <algorithm>
#include <limits>

#include "protocol/codec.h"
#include "protocol/runner.h"

namespace tw::protocol {
namespace {

// Adds b to a, giving the largest int64_t instead when a positive b would overflow, e.g. INT64_MAX
// - 5 plus 10 gives INT64_MAX, so totals of an indefinitely running observer cannot wrap.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
    return std::numeric_limits<int64_t>::max();
  return a + b;
}

}  // namespace

tw::Result<std::unique_ptr<Incremental>> NewIncremental(std::shared_ptr<const Compiled> compiled,
                                                        uint64_t generation) {
  if (!compiled || generation == 0)
    return Error("compiled package and nonzero generation required");
  return std::unique_ptr<Incremental>(new Incremental(std::move(compiled), generation));
}

Incremental::Incremental(std::shared_ptr<const Compiled> compiled, uint64_t generation)
    : compiled_(std::move(compiled)), generation_(generation) {
  nextSequence_ = compiled_->p.sequence.min;
  r_ = std::make_unique<Runner>(compiled_, Runner::Mode::kLive, kStatusObserving, "none");
  r_->set_generation(generation_);
}

Incremental::~Incremental() = default;

// Shared prologue of Feed and Advance: refuses a stopped runner, a time before the runner's clock
// or past kMaxObservationTime, then a cancelled token, and clears per-call usage so finish adds
// only this call's figures.
Status Incremental::begin(const CancelToken& token, int64_t at) {
  if (r_->stopped()) return Error("observer stopped; explicit reset required");
  if (at < r_->now() || at > kMaxObservationTime)
    return Error("backwards or overflowing observation time");
  if (token.Cancelled()) return token.Err();
  r_->SetToken(token);
  r_->report().usage = Usage{};
  return Status::Ok();
}

// Counters are summed with saturation, peaks keep their maximum, and output bytes accumulate into
// the retained-evidence estimate.
void Incremental::finish() {
  Report& rep = r_->report();
  const Usage& u = rep.usage;
  total_.inputBytes = SaturatingAdd(total_.inputBytes, u.inputBytes);
  total_.events = SaturatingAdd(total_.events, u.events);
  total_.transitions = SaturatingAdd(total_.transitions, u.transitions);
  total_.peakBuffer = std::max(total_.peakBuffer, u.peakBuffer);
  total_.peakPending = std::max(total_.peakPending, u.peakPending);
  retained_ = SaturatingAdd(retained_, u.outputBytes);
  // Counts leave out entries already evicted but not yet purged; exceeding any cap or the byte
  // estimate triggers compaction.
  if (rep.results.size() - goneResults_ > kRetainedResults ||
      rep.metrics.size() - metricsFrom_ > kRetainedMeasurements ||
      rep.diagnostics.size() - diagnosticsFrom_ > kRetainedDiagnostics ||
      retained_ > kRetainedBytes)
    compact();
}

void Incremental::expireWrite(int64_t at) {
  const std::optional<WriteObservation>& w = r_->write();
  // The difference must strictly exceed kWriteWindowMS, so a write exactly at the window edge
  // survives.
  if (w && at - w->startedAt > kWriteWindowMS)
    r_->AbortWrite("native Write correlation window exceeded1000ms; no fast response committed");
}

void Incremental::releasePrepared() {
  for (auto it = prepared_.begin(); it != prepared_.end();)
    it = r_->TxVersion(it->first) != it->second ? prepared_.erase(it) : std::next(it);
}

Status Incremental::Feed(const CancelToken& token, int64_t at, uint64_t generation, uint64_t record,
                         bool tx, std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return Error("stale generation");
  // Checked before begin, so a refused record leaves lastRecord_ untouched; record 0 is never
  // accepted.
  if (bytes.size() > kMaxLiveRecordBytes || record == 0 || record <= lastRecord_)
    return Error("byte event exceeds4096 bytes or record ID is not increasing");
  if (Status s = begin(token, at); !s.ok()) return s;
  // Advanced only after begin accepts, so a refused time or cancellation does not consume the
  // identifier.
  lastRecord_ = record;
  expireWrite(at);
  r_->Advance(at);
  r_->Feed(tx, record, bytes);
  releasePrepared();
  // Set after the runner has fed the record, overwriting anything counted meanwhile, so each Feed
  // adds exactly its byte count and one event.
  r_->report().usage.inputBytes = static_cast<int64_t>(bytes.size());
  r_->report().usage.events = 1;
  finish();
  if (r_->stopped()) return Error("observation budget/state failure");
  return Status::Ok();
}

Status Incremental::Advance(const CancelToken& token, int64_t at) {
  std::lock_guard lock(mu_);
  if (Status s = begin(token, at); !s.ok()) return s;
  expireWrite(at);
  r_->Advance(at);
  finish();
  return Status::Ok();
}

void Incremental::Gap(int64_t at, std::string_view reason) {
  std::lock_guard lock(mu_);
  // An earlier at is ignored rather than refused, so the runner's clock never moves backwards.
  if (at > r_->now()) r_->set_now(at);
  r_->report().usage = Usage{};
  r_->ResetPending();
  r_->write().reset();
  r_->ClearStreams();
  r_->Warning(kObservationGap, std::string(reason), {});
  r_->ResetObserverState();
  Report& rep = r_->report();
  // A runtime error status is kept and anything else becomes paused; the stop then makes later
  // Feed and Advance calls fail in begin.
  if (rep.status != kStatusRuntimeError) rep.status = kStatusPaused;
  r_->Stop();
  finish();
}

// Evicted entries are left out, and usage shows whole-observation totals instead of the last
// call's figures.
Report Incremental::Snapshot() const {
  std::lock_guard lock(mu_);
  Report copy = view();
  copy.usage = total_;
  copy.usage.outputBytes = retained_;
  return copy;
}

bool Incremental::Observing() const {
  std::lock_guard lock(mu_);
  return !r_->stopped() && r_->report().status == kStatusObserving;
}

// Out-of-range, pending or prepared values are never usable; a value seen before is usable only
// under reuse "completed" once the runner confirms its completion.
bool Incremental::available(int64_t v) const {
  const Sequence& s = compiled_->p.sequence;
  if (v < s.min || v > s.max || r_->pending().count(v) || prepared_.count(v)) return false;
  if (!r_->Used(v)) return true;
  if (s.reuse != "completed") return false;
  return r_->ConfirmedCompletion(v);
}

CommandFrame Incremental::Command(std::string_view command, bool automatic, int64_t sequence,
                                  const std::map<std::string, int64_t>& args, bool prepare,
                                  const CommandValidator& validator) {
  std::lock_guard lock(mu_);
  CommandFrame out;
  if (r_->stopped() || r_->report().status != kStatusObserving) {
    out.error = Error("observer is paused or failed; explicitly reset before preview/preparation");
    return out;
  }
  if (r_->TxBuffered()) {
    out.error = Error("partial observed TX frame; finish or reset before preparing");
    return out;
  }
  const Sequence& rule = compiled_->p.sequence;
  int64_t chosen = 0;
  if (automatic) {
    bool found = false;
    int64_t v = nextSequence_;
    // Tries at most one pass over the range starting at the cursor, wrapping past max to min only
    // under reuse "completed". Example: range 1..3, cursor 3, reuse "completed" tries 3, 1, 2; any
    // other policy tries only 3.
    for (int64_t n = 0; n < rule.max - rule.min + 1; n++, v++) {
      if (v > rule.max) {
        if (rule.reuse != "completed") break;
        v = rule.min;
      }
      if (available(v)) {
        found = true;
        chosen = v;
        break;
      }
    }
    if (!found) {
      out.error = Error(
          "sequence range exhausted; abandon-prepared values remain reserved until reset; never "
          "policy does not wrap");
      return out;
    }
  } else {
    if (!available(sequence)) {
      out.sequence = sequence;
      out.error = Error("manual sequence outside range or already observed/pending/prepared");
      return out;
    }
    chosen = sequence;
  }
  out.sequence = chosen;
  EncodeResult e = Encode(*compiled_, command, chosen, args);
  if (!e.diagnostics.empty()) {
    out.diagnostics = std::move(e.diagnostics);
    return out;
  }
  if (prepare) {
    if (validator) {
      if (Status s = validator(e.frame, chosen); !s.ok()) {
        out.error = s;
        return out;
      }
    }
    // Recording the current TX version count lets releasePrepared notice the next observed frame
    // with this sequence.
    prepared_[chosen] = r_->TxVersion(chosen);
    // The cursor moves past the reserved value; a preview returns before reaching here.
    nextSequence_ = chosen + 1;
  }
  out.frame = std::move(e.frame);
  return out;
}

}  // namespace tw::protocol
