// The fixture document: recorded observations and what the engine must conclude from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocol/diagnostic.h"
#include "protocol/record_decl.h"

namespace tw::protocol {

// One recorded byte record with its time, record identifier, connection generation and bytes as a
// hex string.
struct Event {
  std::string kind;
  int64_t atMS = 0;
  uint64_t recordID = 0;
  uint64_t generation = 0;
  std::string hex;
};
// Field table the strict JSON reader walks for Event; every key is kRequired, so a missing one
// fails the whole fixture document.
constexpr auto JsonFields(const Event*) {
  return std::make_tuple(tw::Field("kind", &Event::kind, kRequired),
                         tw::Field("atMS", &Event::atMS, kRequired),
                         tw::Field("recordID", &Event::recordID, kRequired),
                         tw::Field("generation", &Event::generation, kRequired),
                         tw::Field("hex", &Event::hex, kRequired));
}

// Names a command with its sequence and integer args together with a frame given as hex; all four
// keys are required.
struct EncodeExpectation {
  std::string command;
  int64_t sequence = 0;
  std::map<std::string, int64_t> args;
  std::string hex;
};
constexpr auto JsonFields(const EncodeExpectation*) {
  return std::make_tuple(tw::Field("command", &EncodeExpectation::command, kRequired),
                         tw::Field("sequence", &EncodeExpectation::sequence, kRequired),
                         tw::Field("args", &EncodeExpectation::args, kRequired),
                         tw::Field("hex", &EncodeExpectation::hex, kRequired));
}

// Every expectation is evaluated when its key is present, even with an empty list, so
// presence is kept apart from emptiness.
struct Expectation {
  std::optional<int64_t> resultCount;
  std::optional<std::vector<std::string>> outcomes;
  // Compared with SameMetricValues, by shortest round-trip text rather than numeric equality.
  std::optional<std::vector<double>> metricValues;
  std::optional<std::vector<std::string>> diagnosticCodes;
  std::optional<std::vector<EncodeExpectation>> encoded;
};
constexpr auto JsonFields(const Expectation*) {
  // Unlike the list keys, resultCount is also flagged kNotNull.
  return std::make_tuple(tw::Field("resultCount", &Expectation::resultCount, kOmitEmpty | kNotNull),
                         tw::Field("outcomes", &Expectation::outcomes, kOmitEmpty),
                         tw::Field("metricValues", &Expectation::metricValues, kOmitEmpty),
                         tw::Field("diagnosticCodes", &Expectation::diagnosticCodes, kOmitEmpty),
                         tw::Field("encoded", &Expectation::encoded, kOmitEmpty));
}

// The whole fixture document; all four keys are required, including expect, though each
// expectation inside it may be absent.
struct FixtureSet {
  std::string provenance;
  std::string oracle;
  std::vector<Event> events;
  Expectation expect;
};
constexpr auto JsonFields(const FixtureSet*) {
  return std::make_tuple(tw::Field("provenance", &FixtureSet::provenance, kRequired),
                         tw::Field("oracle", &FixtureSet::oracle, kRequired),
                         tw::Field("events", &FixtureSet::events, kRequired),
                         tw::Field("expect", &FixtureSet::expect, kRequired));
}

// Result of ParseFixtures; whenever diagnostics is non-empty, fixtures is left
// default-constructed.
struct ParsedFixtures {
  FixtureSet fixtures;
  std::vector<Diagnostic> diagnostics;  // empty on success, else one error
};

// Reads a fixture document strictly; at most 4 MiB.
ParsedFixtures ParseFixtures(std::string_view data);

}  // namespace tw::protocol
