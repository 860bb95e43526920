// Runner semantics: what a complete frame means, lifecycle steps, deadlines, failure,
// warnings and the output budget.
#include <algorithm>
#include <cstdio>

#include "protocol/codec.h"
#include "protocol/limits.h"
#include "protocol/runner.h"
#include "protocol/wire.h"

namespace tw::protocol {
namespace {

// A strict decimal integer field text.
bool Integer(const std::string* text, int64_t* v) {
  // A null pointer stands for an absent field and fails. Otherwise the text must pass decimal(),
  // so "12" reads as 12 while "+12", " 12" and "1e3" fail, and *v is left unchanged on failure.
  if (!text) return false;
  tw::Result<int64_t> r = decimal(*text);
  if (!r.ok()) return false;
  *v = *r;
  return true;
}

// Index of the single rule the frame matches: -1 for none, -2 for several.
template <class Rule>
int MatchOne(const Compiled& c, std::string_view frame, const std::vector<Rule>& rules) {
  int found = -1;
  for (size_t k = 0; k < rules.size(); k++) {
    if (!MatchesRule(c, frame, rules[k])) continue;
    // A second match ends the scan at once. If rules 0 and 2 both match, found is 0 when k reaches
    // 2, and the result is -2, so callers can tell ambiguity apart from no match.
    if (found >= 0) return -2;
    found = static_cast<int>(k);
  }
  return found;
}

bool AllAbove(const std::vector<Span>& spans, uint64_t frontier) {
  // A frame with no spans is never counted as past the frontier. With frontier 5, spans from
  // records 6 and 7 pass, but any span from record 5 fails.
  if (spans.empty()) return false;
  for (const Span& s : spans)
    if (s.recordID <= frontier) return false;
  return true;
}

// The event's enum value is the index, so kRequestEvents must list the words in enum order.
std::string_view EventWord(RequestEvent e) { return kRequestEvents[static_cast<size_t>(e)]; }

}  // namespace

bool Runner::ChargeText(size_t size) {
  // The check comes before the add, so a refused charge leaves outputBytes unchanged and stops the
  // run. A total that exactly reaches kRunnerOutputBytes is still accepted.
  if (report_.usage.outputBytes + static_cast<int64_t>(size) > kRunnerOutputBytes) {
    Fail(kLimitExceeded, "incremental output budget exceeded");
    return false;
  }
  report_.usage.outputBytes += static_cast<int64_t>(size);
  return true;
}

void Runner::Fail(std::string_view code, std::string message) {
  // Only the first failure is recorded; every later call returns here.
  if (stopped_) return;
  stopped_ = true;
  report_.status = kStatusRuntimeError;
  report_.diagnostics.push_back(ErrorDiagnostic(code, "", std::move(message)));
  // Every pending request is settled as "unknown" at now_ without going through TransitionAt, so
  // no transition budget is used, no observer step is taken and no completion is confirmed.
  for (auto& [seq, p] : pending_) {
    Result& r = report_.results[p.index];
    r.outcome = "unknown";
    r.completedAtMS = now_;
    // When the lifecycle defines no reset from the current state, the result keeps its old state
    // name.
    int16_t to = c_->next[static_cast<size_t>(p.state)][static_cast<size_t>(RequestEvent::kReset)];
    if (to >= 0) r.state = c_->p.lifecycle.states[static_cast<size_t>(to)];
  }
  pending_.clear();
}

void Runner::Warning(std::string_view code, std::string message, std::vector<Span> spans) {
  // Once kMaxDiagnostics is reached, the warning is dropped and the run is stopped through Fail
  // instead.
  if (report_.diagnostics.size() >= kMaxDiagnostics) {
    Fail(kLimitExceeded, "diagnostic count exceeds 1000");
    return;
  }
  Diagnostic d;
  d.severity = kSeverityWarning;
  d.code = code;
  d.message = std::move(message);
  d.source = std::move(spans);
  // The warning is kept only when Charge accepts its size.
  if (Charge(d)) report_.diagnostics.push_back(std::move(d));
}

void Runner::FrameAt(const Frame& frame, bool tx, int64_t at) {
  if (stopped_) return;
  // The checksum is checked before the frame's direction is looked at. A bad checksum only warns,
  // and the frame is ignored.
  if (!checkCRC(*c_, frame.bytes)) {
    Warning(kChecksumMismatch, "frame checksum rejected", frame.spans);
    return;
  }
  if (tx)
    RequestFrame(frame, at);
  else
    ResponseFrame(frame, at);
}

void Runner::RequestFrame(const Frame& frame, int64_t at) {
  const Compiled& c = *c_;
  int k = MatchOne(c, frame.bytes, c.command_rules);
  if (k == -2) {
    Fail(kAmbiguousRule, "multiple request matches");
    return;
  }
  if (k < 0) {
    Warning(kMalformedFrame, "TX frame does not match any declared command", frame.spans);
    return;
  }
  const CommandRule& rule = c.command_rules[static_cast<size_t>(k)];
  // The same index picks both the rule and the command, so command_rules and p.commands must stay
  // parallel.
  const Command& cmd = c.p.commands[static_cast<size_t>(k)];
  // A request keeps no field texts, only its sequence and arguments: binary fields are read
  // as numbers straight away (their text would be canonical decimal), token fields as text.
  const bool binary = c.kind == FramingKind::kLength;
  if (!binary) DecodeTexts(c, frame.bytes, rule, &texts_);
  // A negative index means the rule has no such field. Binary fields are read straight from their
  // offset and width and always succeed; token fields must hold strict decimal text.
  auto integer = [&](int32_t j, int64_t* v) {
    if (j < 0) return false;
    if (binary) {
      const FieldPlan& f = rule.fields[static_cast<size_t>(j)];
      *v = FieldNumber(std::span(reinterpret_cast<const uint8_t*>(frame.bytes.data()) + f.offset,
                                 static_cast<size_t>(f.width)),
                       f.kind, f.little);
      return true;
    }
    return Integer(&texts_[static_cast<size_t>(j)], v);
  };

  int64_t seq = 0;
  if (!integer(rule.sequence_field, &seq) || seq < c.p.sequence.min || seq > c.p.sequence.max) {
    Warning(kMalformedFrame, "TX sequence outside allowed range", frame.spans);
    return;
  }
  // A sequence that is still pending always conflicts. With reuse_never_, any sequence used
  // earlier in the run conflicts too. Both cases stop the run instead of warning.
  if (pending_.count(seq) || (reuse_never_ && Used(seq))) {
    Fail(kSequenceConflict, "TX sequence reused while pending or forbidden by package");
    return;
  }
  if (pending_.size() >= kMaxPending || report_.results.size() >= kMaxResults) {
    Fail(kLimitExceeded, "request/pending budget reached");
    return;
  }

  // Argument values by declaration index; a later field carrying the same argument wins.
  const size_t nargs = cmd.args.size();
  // These member buffers are reused for each frame and reset to the command's argument count.
  arg_values_.assign(nargs, 0);
  arg_seen_.assign(nargs, false);
  for (size_t j = 0; j < rule.fields.size(); j++) {
    const FieldPlan& f = rule.fields[j];
    if (f.arg < 0) continue;
    int64_t v = 0;
    if (!integer(static_cast<int32_t>(j), &v)) {
      Warning(kMalformedFrame, "invalid TX integer argument", frame.spans);
      return;
    }
    arg_values_[static_cast<size_t>(f.arg)] = v;
    arg_seen_[static_cast<size_t>(f.arg)] = true;
  }
  for (size_t a = 0; a < nargs; a++) {
    const Argument& decl = cmd.args[a];
    // Every declared argument must appear and lie within [min, max] inclusive. For example, with
    // min 0 and max 10, the value 11 warns and the request is dropped.
    if (!arg_seen_[a] || arg_values_[a] < decl.min || arg_values_[a] > decl.max) {
      Warning(kMalformedFrame, "TX argument outside declared range", frame.spans);
      return;
    }
  }

  int64_t start = at;
  // A request counts as fresh when a valid write window is installed, its sequence has never been
  // used, and all its spans lie after the window's frontier. A fresh request is timed from when
  // the write started, not from this frame.
  bool fresh = write_ && !write_->invalid && !Used(seq) && AllAbove(frame.spans, write_->frontier);
  if (fresh) start = write_->startedAt;
  const size_t slot = SequenceIndex(seq);  // in range: checked above
  if (mode_ == Mode::kLive) {
    tx_versions_[slot]++;
    confirmed_completion_[slot] = false;
  }
  // Marked only after fresh is computed, because fresh depends on the sequence being unused.
  used_[slot] = true;

  // Built in place; taken back when the output budget refuses it.
  Result& r = report_.results.emplace_back();
  r.startedAtMS = start;
  r.command = cmd.id;
  r.sequence = seq;
  r.generation = generation_;
  r.state = c.p.lifecycle.states[static_cast<size_t>(c.initial_state)];
  CopySpans(r.requestSource, frame.spans);
  // The result has not been charged yet. If the budget refuses it, it is removed, so no result
  // exists without its charge and no pending entry is made.
  if (!Charge(r)) {
    report_.results.pop_back();
    return;
  }

  PendingRequest p;
  p.id = next_request_id_++;
  p.index = report_.results.size() - 1;
  // For example, a start of 1000 and a timeout of 250 give deadline 1250, which Advance treats as
  // due for input at 1250 or later.
  p.deadline = start + cmd.timeoutMS;
  p.command = static_cast<size_t>(k);
  for (int32_t a : rule.args_by_name)
    p.args.emplace_hint(p.args.end(), cmd.args[static_cast<size_t>(a)].name,
                        arg_values_[static_cast<size_t>(a)]);
  p.state = c.initial_state;
  if (write_) {
    p.rxFrontier = write_->frontier;
    // created records every request made during the window; eligible records only fresh ones. Both
    // are keyed by sequence and hold the request id.
    write_->created.Set(seq, p.id);
    if (fresh) write_->eligible.Set(seq, p.id);
  }
  // spare_ holds the map node that TransitionAt last extracted for a finished request. Reusing it
  // avoids a fresh node allocation.
  if (spare_.empty()) {
    pending_.emplace(seq, std::move(p));
  } else {
    spare_.key() = seq;
    spare_.mapped() = std::move(p);
    pending_.insert(std::move(spare_));
  }
  if (static_cast<int64_t>(pending_.size()) > report_.usage.peakPending)
    report_.usage.peakPending = static_cast<int64_t>(pending_.size());
  // The first lifecycle step, from the initial state on kTx. It passes no spans, so it charges
  // nothing beyond the transition budget.
  TransitionAt(seq, RequestEvent::kTx, "pending", nullptr, now_);
}

bool Runner::CreatedByActiveWindow(int64_t sequence, const PendingRequest& p) const {
  if (!write_ || write_->invalid) return false;
  const uint64_t* id = write_->created.Find(sequence);
  // Matching the id as well as the sequence separates this request from an older one that had the
  // same sequence.
  return id && *id == p.id;
}

void Runner::ResponseFrame(const Frame& frame, int64_t at) {
  const Compiled& c = *c_;
  int k = MatchOne(c, frame.bytes, c.response_rules);
  if (k == -2) {
    Fail(kAmbiguousRule, "multiple response matches");
    return;
  }
  if (k < 0) {
    Warning(kMalformedFrame, "RX frame does not match a declared response", frame.spans);
    return;
  }
  const ResponseRule& rule = c.response_rules[static_cast<size_t>(k)];
  std::vector<std::string>& texts = texts_;
  DecodeTexts(c, frame.bytes, rule, &texts);
  int64_t seq = 0;
  // A response rule without a sequence field gives a null text, which Integer rejects.
  const std::string* seq_text =
      rule.sequence_field >= 0 ? &texts[static_cast<size_t>(rule.sequence_field)] : nullptr;
  if (!Integer(seq_text, &seq)) {
    Warning(kMalformedFrame, "invalid response sequence", frame.spans);
    return;
  }
  auto pit = pending_.find(seq);
  // A response must lie wholly after the frontier recorded when its request was created; otherwise
  // it cannot answer that request.
  if (pit != pending_.end() && !AllAbove(frame.spans, pit->second.rxFrontier)) {
    Warning(kUnmatchedResponse, "response frame began before the request Write boundary",
            frame.spans);
    return;
  }
  // The request was created by the installed window: only the end of the write decides.
  if (pit != pending_.end() && write_) {
    const uint64_t* id = write_->created.Find(seq);
    if (id && *id == pit->second.id) {
      // A response to a request made inside the window is never correlated now. It is only
      // buffered, and a window that cannot take it gives an unmatched warning.
      if (!DeferWriteResponse(seq, frame, at))
        Warning(kUnmatchedResponse, "response for uncommitted Write is ineligible for correlation",
                frame.spans);
      return;
    }
  }
  if (pit == pending_.end()) {
    // A response with no pending request may still belong to the write window, for example to a
    // request that the window has not yet shown.
    if (!DeferWriteResponse(seq, frame, at)) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "response sequence %lld has no pending request",
                    static_cast<long long>(seq));
      Warning(kUnmatchedResponse, msg, frame.spans);
    }
    return;
  }
  PendingRequest& p = pit->second;
  const CommandRule& crule = c.command_rules[p.command];
  const Command& cmd = c.p.commands[p.command];
  // Bounds-checked, so a command whose allows_response list is shorter than the rule count rejects
  // the rules past its end.
  if (static_cast<size_t>(k) >= crule.allows_response.size() ||
      !crule.allows_response[static_cast<size_t>(k)]) {
    Warning(kUnmatchedResponse, "response rule is not allowed for matched request", frame.spans);
    return;
  }
  const Result& result = report_.results[p.index];
  // New measurements are built in place at the end of the list and taken back unless the
  // response is accepted: nothing reads the list before then.
  std::vector<Measurement>& metrics = report_.metrics;
  // On every return path, the destructor erases the measurements added since kept, unless accepted
  // has been set.
  struct Undo {
    std::vector<Measurement>& metrics;
    const size_t kept;
    bool accepted = false;
    ~Undo() {
      if (!accepted)
        metrics.erase(metrics.begin() + static_cast<std::ptrdiff_t>(kept), metrics.end());
    }
  } made{metrics, metrics.size()};
  if (rule.event == RequestEvent::kSuccess) {
    // Where the guard and metric fields sit in this response.
    size_t link = static_cast<size_t>(std::find(crule.responses.begin(), crule.responses.end(), k) -
                                      crule.responses.begin());
    const SuccessFields& at_fields = crule.success_fields[link];
    auto text = [&](const std::vector<int32_t>& where, size_t i) -> const std::string* {
      // A guard or metric with no field position in this layout gets a null text and so fails its
      // check.
      int32_t j = i < where.size() ? where[i] : -1;
      return j >= 0 ? &texts[static_cast<size_t>(j)] : nullptr;
    };
    for (size_t i = 0; i < cmd.successGuards.size(); i++) {
      const Guard& g = cmd.successGuards[i];
      const std::string* t = text(at_fields.guards, i);
      // The guard text must equal one of the oneOf strings exactly.
      if (!t || std::find(g.oneOf.begin(), g.oneOf.end(), *t) == g.oneOf.end()) {
        Warning(kMalformedFrame, "response failed command success guard " + g.field, frame.spans);
        return;
      }
    }
    // This covers the array brackets plus the commas between entries. For example, 3 metrics start
    // at 2 + 2 = 4 before the entries are added.
    size_t size = 2 + (cmd.metrics.empty() ? 0 : cmd.metrics.size() - 1);
    for (size_t i = 0; i < cmd.metrics.size(); i++) {
      const Metric& m = cmd.metrics[i];
      int64_t v = 0;
      if (!Integer(text(at_fields.metrics, i), &v)) {
        Warning(kMalformedFrame, "metric requires strict decimal integer field " + m.field,
                frame.spans);
        return;
      }
      // For example, v = 250 with scale 0.1 and offset 0 gives 25.0.
      double value = static_cast<double>(v) * m.scale + m.offset;
      if (!std::isfinite(value)) {
        Warning(kMalformedFrame, "metric produced nonfinite value", frame.spans);
        return;
      }
      Measurement& x = metrics.emplace_back();
      x.args = p.args;
      x.atMS = at;
      x.command = cmd.id;
      x.sequence = seq;
      x.generation = result.generation;
      x.value = value;
      x.unit = m.unit;
      x.series = m.series;
      CopySpans(x.source, frame.spans);
      size += MeasurementJsonSize(x, crule.metric_strings_json[i], double_sizes_.Size(value));
    }
    // The count is checked after the whole batch has been added, so on failure Undo removes the
    // batch again.
    if (metrics.size() > kMaxMeasurements) {
      Fail(kLimitExceeded, "metric output exceeds 2000");
      return;
    }
    // Every value was checked finite above, so the list is representable as it stands.
    if (!ChargeText(size)) return;
  }
  // The charge is the rule's fixed names_json size plus the JSON size of every decoded text.
  size_t fields_size = rule.names_json;
  for (const std::string& t : texts) fields_size += JsonStringSize(t);
  if (!ChargeText(fields_size)) return;
  std::map<std::string, std::string>& fields = report_.results[p.index].fields;
  if (fields.empty() && !spare_fields_.empty()) {
    // A recycled map's nodes take the copy, so building the map allocates nothing.
    fields.swap(spare_fields_.back());
    spare_fields_.pop_back();
  }
  // Copying empty_fields sets the keys. by_name then gives, in map order, the text index for each
  // key's value.
  fields = rule.empty_fields;
  auto name = rule.by_name.begin();
  for (auto& [key, value] : fields) value = texts[static_cast<size_t>(*name++)];
  TransitionAt(seq, rule.event, EventWord(rule.event), &frame.spans, at);
  // A failure during the transition also rolls back the measurements. The fields written above
  // remain.
  made.accepted = !stopped_;
}

void Runner::TransitionAt(int64_t sequence, RequestEvent event, std::string_view outcome,
                          const std::vector<Span>* spans, int64_t at) {
  if (stopped_) return;
  auto it = pending_.find(sequence);
  if (it == pending_.end()) return;
  PendingRequest& p = it->second;
  Result& r = report_.results[p.index];
  // next is indexed by state and then event; a negative entry means the lifecycle defines no such
  // step.
  int16_t to = c_->next[static_cast<size_t>(p.state)][static_cast<size_t>(event)];
  if (to < 0) {
    Fail(kBadState,
         "undefined request transition " + r.state + " / " + std::string(EventWord(event)));
    return;
  }
  const std::string* observed = nullptr;
  // A step costs 1, or 2 when the observer also advances. The budget is checked with the full cost
  // before anything changes.
  int64_t cost = 1;
  if (c_->p.observer) {
    observed = c_->ObserverNext(report_.observerState, r.command, outcome, observer_key_);
    if (observed) cost = 2;
  }
  if (report_.usage.transitions + cost > kMaxRuntimeTransitions) {
    Fail(kLimitExceeded, "transition budget exceeds 100000");
    return;
  }
  // Spans are charged before any state changes, so a refused charge leaves the request as it was.
  if (spans && !Charge(*spans)) return;
  report_.usage.transitions += cost;
  p.state = to;
  r.state = c_->p.lifecycle.states[static_cast<size_t>(to)];
  r.outcome = outcome;
  if (spans) CopySpans(r.responseSource, *spans);
  if (observed) report_.observerState = *observed;
  if (c_->state_terminal[static_cast<size_t>(to)]) {
    if (mode_ == Mode::kLive)
      confirmed_completion_[SequenceIndex(sequence)] = outcome == "success" || outcome == "error";
    r.completedAtMS = at;
    // The finished node is kept in spare_ for the next request, replacing any node stored there
    // before.
    spare_ = pending_.extract(it);
  }
}

void Runner::Advance(int64_t at) {
  struct Due {
    int64_t deadline;
    int64_t sequence;
  };
  std::vector<Due> due;
  for (const auto& [seq, p] : pending_) {
    // A deadline equal to at is due. Requests created by the live window are skipped, because the
    // end of the write decides their fate.
    if (p.deadline > at || CreatedByActiveWindow(seq, p)) continue;
    due.push_back({p.deadline, seq});
  }
  // Due requests are handled by deadline and then by sequence, so each run gives the same order.
  // For example, (1200, 7) comes before (1200, 9) and both come before (1250, 3).
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.deadline != b.deadline ? a.deadline < b.deadline : a.sequence < b.sequence;
  });
  for (const Due& d : due) {
    if (stopped_) break;
    auto it = pending_.find(d.sequence);
    if (it == pending_.end()) continue;
    // The request's spans are copied before the transition so the warning can take its own copy
    // while the result keeps the original.
    std::vector<Span> source = report_.results[it->second.index].requestSource;
    // now_ follows each deadline, so a Fail during this timeout stamps unsettled requests with
    // that deadline and not with the input time.
    now_ = d.deadline;
    TransitionAt(d.sequence, RequestEvent::kTimeout, "unknown", nullptr, d.deadline);
    char msg[128];
    std::snprintf(msg, sizeof msg, "sequence %lld reached deadline %lld before input at %lld",
                  static_cast<long long>(d.sequence), static_cast<long long>(d.deadline),
                  static_cast<long long>(at));
    Warning(kUnknownTimeout, msg, std::move(source));
  }
  now_ = at;
}

void Runner::ResetPending() {
  std::vector<int64_t> seqs;
  // Keys are collected first because a terminal transition extracts its node from pending_ and
  // would break iteration.
  for (const auto& [seq, p] : pending_) seqs.push_back(seq);
  for (int64_t seq : seqs) {
    if (stopped_) break;
    TransitionAt(seq, RequestEvent::kReset, "unknown", nullptr, now_);
  }
}

bool Runner::DeferWriteResponse(int64_t sequence, const Frame& frame, int64_t at) {
  if (!write_ || write_->invalid) return false;
  // A sequence that has been used may be deferred only while its pending request is the one this
  // window created.
  if (Used(sequence)) {
    auto pit = pending_.find(sequence);
    const uint64_t* id = write_->created.Find(sequence);
    if (pit == pending_.end() || !id || *id != pit->second.id) return false;
  }
  if (at < write_->startedAt || !AllAbove(frame.spans, write_->frontier)) return false;
  // A gap exactly equal to kWriteWindowMS is still accepted; anything longer aborts the window.
  if (at - write_->startedAt > kWriteWindowMS) {
    AbortWrite("native Write correlation window exceeded1000ms");
    return false;
  }
  // The counts are checked before the push, so the window holds at most kWriteWindowFrames frames
  // and kWriteWindowBytes bytes.
  if (write_->frames.size() >= kWriteWindowFrames ||
      write_->bytes + static_cast<int64_t>(frame.bytes.size()) > kWriteWindowBytes) {
    AbortWrite("native Write response buffer exceeded32frames/16KiB");
    return false;
  }
  write_->frames.push_back(DeferredWriteResponse{frame, at});
  write_->bytes += static_cast<int64_t>(frame.bytes.size());
  return true;
}

void Runner::AbortWrite(std::string reason) {
  // The invalid flag makes this run once per window. Afterwards, CreatedByActiveWindow is false,
  // so its requests become subject to deadlines again.
  if (!write_ || write_->invalid) return;
  write_->invalid = true;
  Warning(kWriteObservationAborted, std::move(reason), {});
  for (const DeferredWriteResponse& d : write_->frames) {
    // The loop stops early if a warning has stopped the run; the buffer is still cleared below.
    if (stopped_) break;
    Warning(kUnmatchedResponse, "uncommitted Write response discarded", d.frame.spans);
  }
  write_->frames.clear();
  write_->bytes = 0;
}

}  // namespace tw::protocol
