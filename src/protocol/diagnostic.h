// The engine's single error and warning record, and the byte ranges it points at.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace tw::protocol {

// A byte range [start, end) inside one observed record.
struct Span {
  uint64_t recordID = 0;
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Span&) const = default;
};

constexpr auto JsonFields(const Span*) {
  return std::make_tuple(tw::Field("recordID", &Span::recordID, kRequired),
                         tw::Field("start", &Span::start, kRequired),
                         tw::Field("end", &Span::end, kRequired));
}

inline constexpr char kSeverityError[] = "error";
inline constexpr char kSeverityWarning[] = "warning";

// Diagnostic codes.
inline constexpr char kLimitExceeded[] = "LIMIT_EXCEEDED";
inline constexpr char kBadSchema[] = "BAD_SCHEMA";
inline constexpr char kUnsupportedVersion[] = "UNSUPPORTED_VERSION";
inline constexpr char kUnsupportedCapability[] = "UNSUPPORTED_CAPABILITY";
inline constexpr char kAmbiguousRule[] = "AMBIGUOUS_RULE";
inline constexpr char kBadArgument[] = "BAD_ARGUMENT";
inline constexpr char kMalformedFrame[] = "MALFORMED_FRAME";
inline constexpr char kSequenceConflict[] = "SEQUENCE_CONFLICT";
inline constexpr char kUnmatchedResponse[] = "UNMATCHED_RESPONSE";
inline constexpr char kChecksumMismatch[] = "CHECKSUM_MISMATCH";
inline constexpr char kBadState[] = "BAD_STATE";
inline constexpr char kBadValue[] = "BAD_VALUE";
inline constexpr char kBadEvent[] = "BAD_EVENT";
inline constexpr char kCancelled[] = "CANCELLED";
inline constexpr char kExpectationMismatch[] = "EXPECTATION_MISMATCH";
inline constexpr char kWriteObservationAborted[] = "WRITE_OBSERVATION_ABORTED";
inline constexpr char kUnknownTimeout[] = "UNKNOWN_TIMEOUT";
inline constexpr char kObservationGap[] = "OBSERVATION_GAP";

struct Diagnostic {
  // Compact JSON texts of the expected and observed values (expectation mismatches only);
  // empty when absent.
  std::string expected;
  std::string actual;
  std::string sourceRef;
  std::string severity;
  std::string code;
  std::string path;
  std::string message;
  std::vector<Span> source;
  bool operator==(const Diagnostic&) const = default;
};
// Absent optional members are left out.
constexpr auto JsonFields(const Diagnostic*) {
  return std::make_tuple(tw::Field("expected", &Diagnostic::expected, kOmitEmpty | kRawJson),
                         tw::Field("actual", &Diagnostic::actual, kOmitEmpty | kRawJson),
                         tw::Field("sourceRef", &Diagnostic::sourceRef, kOmitEmpty),
                         tw::Field("severity", &Diagnostic::severity),
                         tw::Field("code", &Diagnostic::code), tw::Field("path", &Diagnostic::path),
                         tw::Field("message", &Diagnostic::message),
                         tw::Field("source", &Diagnostic::source, kOmitEmpty));
}

inline Diagnostic ErrorDiagnostic(std::string_view code, std::string path, std::string message) {
  Diagnostic d;
  d.severity = kSeverityError;
  d.code = code;
  d.path = std::move(path);
  d.message = std::move(message);
  return d;
}

// The table's JSON form; the reader is lenient like tw::ReadJson and keeps "expected" and
// "actual" as compact JSON text.
void WriteJson(JsonWriter& w, const Diagnostic& d);
Status ReadJson(const boost::json::value& j, Diagnostic& out, std::string_view path = {});

}  // namespace tw::protocol
