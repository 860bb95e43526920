/*
 * Compares a finished run's report against the declared expectations and records each difference
 * as an EXPECTATION_MISMATCH diagnostic. The present expectations are checked in turn: result
 * count, outcomes, metric values, diagnostic codes, and encoded frames rebuilt with the run's
 * compiled package. Mismatch appends through the runner's output budget and sets the failed
 * status. Once the runner has stopped, later mismatches are dropped.
 */
#include "protocol/expectations.h"

#include <cctype>

#include "base/hex.h"
#include "base/json_fields.h"
#include "protocol/codec.h"

namespace tw::protocol {
namespace {

// Metric values are compared by their JSON number text rather than with ==, so two doubles match
// exactly when they print the same.
std::string NumberText(double v) {
  std::string s;
  AppendJsonDouble(s, v);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char keeps std::tolower defined for bytes above 0x7F.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

template <class T>
std::string Json(const T& v) {
  return tw::ToJson(v);
}

// Adds one mismatch unless the runner has stopped; a mismatch the output budget refuses stops
// the runner instead.
void Mismatch(Runner& r, std::string message, std::string expected, std::string actual) {
  if (r.stopped()) return;
  Diagnostic d = ErrorDiagnostic(kExpectationMismatch, "/expect", std::move(message));
  d.expected = std::move(expected);
  d.actual = std::move(actual);
  // Charge counts the diagnostic against the output budget before it is appended; when Charge
  // refuses, the report is left as it was.
  if (!r.Charge(d)) return;
  r.report().diagnostics.push_back(std::move(d));
  r.report().status = kStatusExpectationFailed;
}

}  // namespace

bool SameMetricValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (NumberText(a[i]) != NumberText(b[i])) return false;
  return true;
}

bool EvaluateExpectations(Runner& r, const Expectation& expect) {
  Report& rep = r.report();
  // Tells the caller whether anything was declared; an expectation with no members returns false.
  bool any = false;
  if (expect.resultCount) {
    any = true;
    int64_t n = static_cast<int64_t>(rep.results.size());
    if (*expect.resultCount != n)
      Mismatch(r, "result count mismatch", Json(*expect.resultCount), Json(n));
  }
  if (expect.outcomes) {
    any = true;
    std::vector<std::string> actual;
    for (const Result& x : rep.results) actual.push_back(x.outcome);
    if (*expect.outcomes != actual)
      Mismatch(r, "request outcomes mismatch", Json(*expect.outcomes), Json(actual));
  }
  if (expect.metricValues) {
    any = true;
    std::vector<double> actual;
    for (const Measurement& m : rep.metrics) actual.push_back(m.value);
    if (!SameMetricValues(*expect.metricValues, actual))
      Mismatch(r, "metric values mismatch", Json(*expect.metricValues), Json(actual));
  }
  // Codes are collected after the checks above have run, so mismatches they added are part of the
  // actual list.
  if (expect.diagnosticCodes) {
    any = true;
    std::vector<std::string> actual;
    for (const Diagnostic& d : rep.diagnostics) actual.push_back(d.code);
    if (*expect.diagnosticCodes != actual)
      Mismatch(r, "diagnostic codes mismatch", Json(*expect.diagnosticCodes), Json(actual));
  }
  if (expect.encoded) {
    any = true;
    for (const EncodeExpectation& e : *expect.encoded) {
      // Stops re-encoding once the budget has stopped the runner.
      if (r.stopped()) break;
      EncodeResult enc = Encode(r.compiled(), e.command, e.sequence, e.args);
      // Both sides compare as lower-case hex; an encoding error gives an empty actual and always
      // counts as a mismatch.
      std::string actual = enc.diagnostics.empty() ? HexLower(enc.frame) : std::string();
      if (!enc.diagnostics.empty() || actual != Lower(e.hex))
        Mismatch(r, "encoded bytes mismatch for " + e.command, Json(e.hex), Json(actual));
    }
  }
  return any;
}

}  // namespace tw::protocol
