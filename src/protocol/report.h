// The runner's output: what was observed, concluded and spent. Replay returns it, the live
// observer snapshots it, the candidate store keeps it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "protocol/diagnostic.h"
#include "protocol/version.h"

namespace tw::protocol {

// Report statuses. Replay: unverified, passed, expectation_failed, input_error,
// runtime_error. Live: observing, paused, runtime_error.
inline constexpr char kStatusUnverified[] = "unverified";
inline constexpr char kStatusPassed[] = "passed";
inline constexpr char kStatusExpectationFailed[] = "expectation_failed";
inline constexpr char kStatusInputError[] = "input_error";
inline constexpr char kStatusRuntimeError[] = "runtime_error";
inline constexpr char kStatusObserving[] = "observing";
inline constexpr char kStatusPaused[] = "paused";

// One observed request and what became of it. Inside tw::protocol this name hides the
// tw::Result<T> template: write tw::Result<T> there.
struct Result {
  int64_t startedAtMS = 0;
  int64_t completedAtMS = 0;  // 0 while not terminal
  std::string command;
  int64_t sequence = 0;
  uint64_t generation = 0;
  std::string state;
  std::string outcome;
  std::map<std::string, std::string> fields;  // of the last correlated response
  // Set when live retention stripped the fields; "fields" is then written as null.
  bool fieldsOmitted = false;
  std::vector<Span> requestSource;
  std::vector<Span> responseSource;
  bool operator==(const Result&) const = default;
};
constexpr auto JsonFields(const Result*) {
  return std::make_tuple(
      tw::Field("startedAtMS", &Result::startedAtMS),
      tw::Field("completedAtMS", &Result::completedAtMS), tw::Field("command", &Result::command),
      tw::Field("sequence", &Result::sequence), tw::Field("generation", &Result::generation),
      tw::Field("state", &Result::state), tw::Field("outcome", &Result::outcome),
      tw::Field("fields", &Result::fields).NullWhen(&Result::fieldsOmitted),
      tw::Field("requestSource", &Result::requestSource),
      tw::Field("responseSource", &Result::responseSource));
}

// One metric value extracted from a success response.
struct Measurement {
  std::map<std::string, int64_t> args;
  int64_t atMS = 0;
  std::string command;
  int64_t sequence = 0;
  uint64_t generation = 0;
  double value = 0;
  std::string unit;
  std::string series;
  std::vector<Span> source;
  bool operator==(const Measurement&) const = default;
};
constexpr auto JsonFields(const Measurement*) {
  return std::make_tuple(
      tw::Field("args", &Measurement::args), tw::Field("atMS", &Measurement::atMS),
      tw::Field("command", &Measurement::command), tw::Field("sequence", &Measurement::sequence),
      tw::Field("generation", &Measurement::generation), tw::Field("value", &Measurement::value),
      tw::Field("unit", &Measurement::unit), tw::Field("series", &Measurement::series),
      tw::Field("source", &Measurement::source));
}

struct Usage {
  int64_t outputBytes = 0;  // charged to the output budget
  int64_t inputBytes = 0;   // bytes fed
  int64_t events = 0;
  int64_t transitions = 0;  // lifecycle and observer steps
  int64_t peakBuffer = 0;   // TX and RX stream buffers together
  int64_t peakPending = 0;
  bool operator==(const Usage&) const = default;
};
constexpr auto JsonFields(const Usage*) {
  return std::make_tuple(
      tw::Field("outputBytes", &Usage::outputBytes), tw::Field("inputBytes", &Usage::inputBytes),
      tw::Field("events", &Usage::events), tw::Field("transitions", &Usage::transitions),
      tw::Field("peakBuffer", &Usage::peakBuffer), tw::Field("peakPending", &Usage::peakPending));
}

struct Report {
  uint64_t evictedResults = 0;  // live retention; left out of JSON when 0
  uint64_t evictedMetrics = 0;
  uint64_t evictedDiagnostics = 0;
  std::string observerState;
  std::string engineVersion = kEngineVersion;
  std::string packageHash;
  std::string status;
  std::string oracle;
  std::vector<Result> results;
  std::vector<Measurement> metrics;
  std::vector<Diagnostic> diagnostics;
  // Set when the report outgrew 1 MiB: "results" and "metrics" are then written as null and
  // the vectors above are empty.
  bool detailsOmitted = false;
  Usage usage;
  bool operator==(const Report&) const = default;
};
constexpr auto JsonFields(const Report*) {
  return std::make_tuple(tw::Field("evictedResults", &Report::evictedResults, kOmitEmpty),
                         tw::Field("evictedMetrics", &Report::evictedMetrics, kOmitEmpty),
                         tw::Field("evictedDiagnostics", &Report::evictedDiagnostics, kOmitEmpty),
                         tw::Field("observerState", &Report::observerState),
                         tw::Field("engineVersion", &Report::engineVersion),
                         tw::Field("packageHash", &Report::packageHash),
                         tw::Field("status", &Report::status), tw::Field("oracle", &Report::oracle),
                         tw::Field("results", &Report::results).NullWhen(&Report::detailsOmitted),
                         tw::Field("metrics", &Report::metrics).NullWhen(&Report::detailsOmitted),
                         tw::Field("diagnostics", &Report::diagnostics),
                         tw::Field("usage", &Report::usage));
}

// Exact JSON forms, from the key tables above: keys in table order, maps in ascending key
// order, spans as {"recordID","start","end"}, empty lists as [].
void WriteJson(JsonWriter& w, const Result& r);
void WriteJson(JsonWriter& w, const Report& r);

// Lenient readers, tw::ReadJson over the same tables (absent keys keep zero values, unknown
// keys are ignored, a value of the wrong type is an error), so stored reports read back into
// the same records; a null "results" or "metrics" sets detailsOmitted, a null "fields"
// fieldsOmitted.
Status ReadJson(const boost::json::value& j, Result& out, std::string_view path = {});
Status ReadJson(const boost::json::value& j, Report& out, std::string_view path = {});

// Compact JSON text of a report (what the size rules measure).
std::string ReportJson(const Report& r);

}  // namespace tw::protocol
