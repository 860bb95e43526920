// The write-correlation window of the live observer: opened just before a host write, closed
// after it. Early responses held while the write was open are correlated only when the write
// completed and only with requests the write proved fresh; everything else ends "unknown" or
// unmatched, with a warning carrying the bytes concerned.
#include <cstdio>

#include "protocol/codec.h"
#include "protocol/incremental.h"
#include "protocol/runner.h"
#include "protocol/wire.h"

namespace tw::protocol {
namespace {

// The sequence of a held response: the sequence field of the first response rule, in
// document order, that decodes the frame.
bool ResponseSequence(const Compiled& c, const Frame& frame, int64_t* sequence) {
  std::vector<std::string> texts;
  for (const ResponseRule& rule : c.response_rules) {
    if (!DecodeTexts(c, frame.bytes, rule, &texts)) continue;
    if (rule.sequence_field < 0) return false;
    tw::Result<int64_t> v = decimal(texts[static_cast<size_t>(rule.sequence_field)]);
    if (!v.ok()) return false;
    *sequence = *v;
    return true;
  }
  return false;
}

}  // namespace

Status Incremental::BeginWrite(const CancelToken& token, int64_t at, uint64_t generation,
                               uint64_t frontier) {
  std::lock_guard lock(mu_);
  if (generation != generation_ || frontier < lastRecord_)
    return Error("stale write generation/frontier");
  if (r_->write()) return Error("write observation already active");
  if (Status s = begin(token, at); !s.ok()) return s;
  r_->Advance(at);
  r_->OpenWrite(at, frontier);
  finish();
  return Status::Ok();
}

Status Incremental::EndWrite(const CancelToken& token, int64_t at, uint64_t generation,
                             bool complete) {
  std::lock_guard lock(mu_);
  if (generation != generation_) return Error("stale write generation");
  if (!r_->write()) return Error("no active write observation");
  if (Status s = begin(token, at); !s.ok()) {
    r_->report().usage = Usage{};
    r_->AbortWrite("native Write completion observation rejected; no early response can commit");
    finish();
    return s;
  }
  expireWrite(at);
  WriteObservation w = r_->TakeWrite();
  auto& pending = r_->pending();
  if (!complete || w.invalid) {
    if (!w.invalid) {
      r_->Warning(kWriteObservationAborted,
                  "native Write incomplete or canceled; early responses are not success evidence",
                  {});
      for (const DeferredWriteResponse& d : w.frames) {
        if (r_->stopped()) break;
        r_->Warning(kUnmatchedResponse, "uncommitted Write response discarded", d.frame.spans);
      }
    }
    for (const auto& [seq, id] : w.created) {
      if (r_->stopped()) break;
      auto it = pending.find(seq);
      if (it != pending.end() && it->second.id == id)
        r_->TransitionAt(seq, RequestEvent::kReset, "unknown", nullptr, at);
    }
  } else {
    for (const DeferredWriteResponse& d : w.frames) {
      if (r_->stopped()) break;
      int64_t seq = 0;
      bool found = ResponseSequence(*compiled_, d.frame, &seq);
      auto pit = found ? pending.find(seq) : pending.end();
      const uint64_t* eligible = found ? w.eligible.Find(seq) : nullptr;
      if (pit == pending.end() || !eligible || *eligible != pit->second.id) {
        r_->Warning(kUnmatchedResponse,
                    "early response does not belong to a fresh request proven by this Write",
                    d.frame.spans);
        continue;
      }
      int64_t deadline = pit->second.deadline;
      if (d.at < deadline) {
        r_->FrameAt(d.frame, false, d.at);
        continue;
      }
      std::vector<Span> source = r_->report().results[pit->second.index].requestSource;
      r_->TransitionAt(seq, RequestEvent::kTimeout, "unknown", nullptr, deadline);
      char msg[96];
      std::snprintf(msg, sizeof msg, "sequence %lld reached deadline before early response",
                    static_cast<long long>(seq));
      r_->Warning(kUnknownTimeout, msg, std::move(source));
      r_->Warning(kUnmatchedResponse, "early response arrived at/after request deadline",
                  d.frame.spans);
    }
  }
  r_->KeepWrite(std::move(w));
  r_->Advance(at);
  releasePrepared();
  finish();
  if (r_->stopped()) return Error("write observation budget/state failure");
  return Status::Ok();
}

}  // namespace tw::protocol
