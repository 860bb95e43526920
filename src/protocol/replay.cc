/*
 * Replays a fixture's recorded events through a replay-mode Runner and returns its Report. Replay
 * first rejects a null package and runs whole-fixture limit checks. It then validates each event's
 * kind, time, generation, hex payload and recordID, charges the input budget, advances virtual
 * time, and either resets the connection state or feeds the bytes. Once every event has been
 * handled, expectations are evaluated, the status may be promoted to passed, and the report is
 * shrunk if it is too large. Any input error stops the replay at once with kStatusInputError.
 */
#include "protocol/replay.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "base/hex.h"
#include "protocol/expectations.h"
#include "protocol/limits.h"
#include "protocol/runner.h"

namespace tw::protocol {
namespace {

// Event times above this value are rejected.
inline constexpr int64_t kMaxVirtualTimeMS = 86400000;
inline constexpr size_t kMaxEventKindBytes = 32;
inline constexpr size_t kMaxOracleBytes = 32;
inline constexpr size_t kMaxOutcomes = 1000;
inline constexpr size_t kMaxMetricValues = 2000;
inline constexpr size_t kMaxDiagnosticCodes = 1000;
inline constexpr size_t kMaxEncoded = 1000;
inline constexpr size_t kMaxExpectationString = 128;
inline constexpr size_t kMaxEncodedHex = 32768;

// The only accepted event kinds; any other kind fails with kUnsupportedCapability.
inline constexpr char kTxObserved[] = "tx_observed";
inline constexpr char kRxBytes[] = "rx_bytes";
inline constexpr char kAdvanceTime[] = "advance_time";
inline constexpr char kConnectionReset[] = "connection_reset";

// Every input error, including whole-fixture ones, is reported under the pointer "/events".
Report InputError(Report r, std::string_view code, std::string message) {
  r.status = kStatusInputError;
  r.diagnostics.push_back(ErrorDiagnostic(code, "/events", std::move(message)));
  return r;
}

// Decodes digit pairs of either case; false on a non-digit.
bool DecodeHex(std::string_view text, std::string& out) {
  // "0aFF" decodes to the bytes 0x0a and 0xff. A trailing odd character would be ignored, but
  // Replay rejects odd lengths before calling this. out is reused across events.
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); i++) {
    int hi = HexDigitValue(text[2 * i]), lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// The whole-fixture checks, in order; the first failure as (code, message).
std::optional<std::pair<const char*, const char*>> CheckFixture(const FixtureSet& f) {
  const Expectation& e = f.expect;
  // The checks run in a fixed order and only the first failure is reported, so reordering them
  // changes which code a fixture receives.
  if (f.events.size() > kMaxEvents || (e.encoded && e.encoded->size() > kMaxEncoded))
    return {{kLimitExceeded, "test event/encode expectation count exceeds budget"}};
  if (e.resultCount && (*e.resultCount < 0 || *e.resultCount > static_cast<int64_t>(kMaxResults)))
    return {{kBadSchema, "expected result count outside 0..1000"}};
  if (f.provenance.size() > kMaxProvenanceBytes || f.oracle.size() > kMaxOracleBytes ||
      (e.outcomes && e.outcomes->size() > kMaxOutcomes) ||
      (e.metricValues && e.metricValues->size() > kMaxMetricValues) ||
      (e.diagnosticCodes && e.diagnosticCodes->size() > kMaxDiagnosticCodes))
    return {{kLimitExceeded, "fixture metadata/expectation count exceeds budget"}};
  // An absent list passes.
  auto too_long = [](const std::optional<std::vector<std::string>>& list) {
    if (!list) return false;
    for (const std::string& s : *list)
      if (s.size() > kMaxExpectationString) return true;
    return false;
  };
  if (too_long(e.outcomes) || too_long(e.diagnosticCodes))
    return {{kLimitExceeded, "expectation string exceeds 128 bytes"}};
  if (e.metricValues)
    for (double v : *e.metricValues)
      if (!std::isfinite(v)) return {{kBadSchema, "nonfinite expected metric"}};
  if (e.encoded)
    for (const EncodeExpectation& x : *e.encoded)
      if (x.command.size() > kMaxExpectationString || x.hex.size() > kMaxEncodedHex ||
          x.args.size() > kMaxArguments)
        return {{kLimitExceeded, "encoded expectation exceeds limits"}};
  if (f.oracle != "independent" && f.oracle != "none")
    return {{kBadSchema, "oracle must be independent or none (claim, not certification)"}};
  return std::nullopt;
}

// A report too large to return keeps its status, hashes and usage and says why.
void CapReportSize(Report& r) {
  // This serialises the whole report once just to measure it. When it is too large, the status
  // becomes kStatusRuntimeError and only a single diagnostic remains.
  if (ReportJson(r).size() <= static_cast<size_t>(kMaxOutputBytes)) return;
  r.status = kStatusRuntimeError;
  r.results.clear();
  r.metrics.clear();
  r.detailsOmitted = true;
  r.diagnostics.assign(1,
                       ErrorDiagnostic(kLimitExceeded, "", "report exceeds 1MiB; details omitted"));
}

}  // namespace

Report Replay(const CancelToken& token, const std::shared_ptr<const Compiled>& compiled,
              const FixtureSet& fixtures) {
  if (!compiled) {
    Report r;
    r.status = kStatusInputError;
    r.diagnostics.push_back(ErrorDiagnostic(kBadSchema, "", "compiled package is nil"));
    return r;
  }
  // The report starts as unverified and only the end of Replay can promote it to passed.
  Runner run(compiled, Runner::Mode::kReplay, kStatusUnverified, "");
  run.SetToken(token);
  if (auto bad = CheckFixture(fixtures)) return InputError(run.report(), bad->first, bad->second);
  run.report().oracle = fixtures.oracle;

  std::unordered_set<uint64_t> records;
  std::string bytes;
  for (size_t j = 0; j < fixtures.events.size(); j++) {
    const Event& ev = fixtures.events[j];
    // Cancellation is checked before each event. The loop stops, but the report still goes through
    // expectation handling and the size cap.
    if (token.Cancelled()) {
      run.Fail(kCancelled, token.Err().message());
      break;
    }
    if (ev.kind.size() > kMaxEventKindBytes)
      return InputError(std::move(run.report()), kLimitExceeded, "event kind exceeds length limit");
    // Equal times are allowed, so times only have to be non-decreasing. Generation 0 is refused
    // because a runner generation of 0 means none has been adopted yet.
    if (ev.atMS < run.now() || ev.atMS > kMaxVirtualTimeMS || ev.generation == 0) {
      char msg[96];
      std::snprintf(msg, sizeof msg, "event %zu has backwards/out-of-range time or zero generation",
                    j);
      return InputError(std::move(run.report()), kBadEvent, msg);
    }
    bool tx = ev.kind == kTxObserved;
    bool byte_event = tx || ev.kind == kRxBytes;
    bool reset = ev.kind == kConnectionReset;
    if (!byte_event && !reset && ev.kind != kAdvanceTime)
      return InputError(std::move(run.report()), kUnsupportedCapability,
                        "unknown event kind " + ev.kind);
    // The first event adopts its generation. A reset as the very first event therefore fails the
    // next check: its generation equals the adopted one.
    if (run.generation() == 0) run.set_generation(ev.generation);
    // With generation 1 in force, a reset to 2 is accepted and a reset to 1 is rejected.
    if (reset && ev.generation <= run.generation())
      return InputError(std::move(run.report()), kBadEvent, "reset requires increasing generation");
    if (!reset && ev.generation != run.generation())
      return InputError(std::move(run.report()), kBadEvent,
                        "generation changed without explicit reset");
    // If 1048000 bytes are already used, 576 remain, so a 1200-character hex (600 bytes) is
    // rejected.
    int64_t remaining = kMaxInputBytes - run.report().usage.inputBytes;
    if (ev.hex.size() % 2 != 0 || static_cast<int64_t>(ev.hex.size() / 2) > remaining)
      return InputError(std::move(run.report()), kLimitExceeded,
                        "hex input exceeds remaining byte budget or has odd length");
    if (!DecodeHex(ev.hex, bytes))
      return InputError(std::move(run.report()), kBadEvent, "invalid hex in event");
    // advance_time and connection_reset events must carry an empty hex string.
    if (!bytes.empty() && !byte_event)
      return InputError(std::move(run.report()), kBadEvent, "only byte events may contain hex");
    // records is never cleared, so a recordID must be unique across tx and rx events over the
    // whole replay, resets included.
    if (byte_event && (ev.recordID == 0 || records.count(ev.recordID)))
      return InputError(std::move(run.report()), kBadEvent,
                        "byte records require unique nonzero recordID");
    Usage& usage = run.report().usage;
    if (usage.inputBytes + static_cast<int64_t>(bytes.size()) > kMaxInputBytes)
      return InputError(std::move(run.report()), kLimitExceeded, "input exceeds 1MiB");
    usage.inputBytes += static_cast<int64_t>(bytes.size());
    usage.events++;

    // Time advances for every event kind; for advance_time this is the only effect.
    run.Advance(ev.atMS);
    if (reset) {
      run.ResetPending();
      run.ClearStreams();
      run.set_generation(ev.generation);
      run.ResetObserverState();
    } else if (byte_event) {
      // The recordID is stored only after every check has passed.
      records.insert(ev.recordID);
      run.Feed(tx, ev.recordID, bytes);
    }
    if (run.stopped()) break;
  }

  Report* rep = &run.report();
  if (!run.stopped()) {
    // Passed requires several things together: the run has not stopped, the expectations did not
    // fail, the oracle is "independent", provenance is non-empty, and EvaluateExpectations
    // returned true. Otherwise the status stays as the runner left it.
    bool any = EvaluateExpectations(run, fixtures.expect);
    if (!run.stopped() && rep->status != kStatusExpectationFailed &&
        fixtures.oracle == "independent" && !fixtures.provenance.empty() && any)
      rep->status = kStatusPassed;
  }
  // Early input-error returns skip this cap; every run that reaches the end goes through it.
  CapReportSize(*rep);
  return std::move(*rep);
}

}  // namespace tw::protocol
