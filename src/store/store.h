// Candidate store: protocol packages that passed their own fixtures, kept as immutable,
// content-addressed files in one private directory that both programs may open at once.
//
// A candidate is the exact package bytes ("package-<hash>.json"), the canonical report of the
// replay that tested them ("report-<hash>.json") and a marker naming both by hash
// ("candidate-<id>.json"). Nothing is ever overwritten; trashing publishes a recoverable
// "deleted-<id>.json" marker. Every read verifies the candidate from its bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "protocol/replay.h"  // Report, and the engine the store replays with
#include "store/error.h"

namespace tw::store {

// Read and input budgets.
inline constexpr size_t kPackageReadLimit = 262144;
inline constexpr size_t kReportReadLimit = 2097152;
inline constexpr size_t kMarkerReadLimit = 16384;
inline constexpr size_t kFixtureInputLimit = 4194304;
inline constexpr size_t kMaxDirectoryEntries = 10000;
inline constexpr size_t kMaxProvenanceBytes = 8192;
inline constexpr int kMaxPageLimit = 100;

// The candidate marker (and trash marker). All strings.
struct Summary {
  std::string ID;
  std::string PackageHash;
  std::string ReportHash;
  std::string PackageID;
  std::string Version;
  std::string EngineVersion;
  std::string FixtureHash;
  std::string Oracle;
  std::string Provenance;
  bool operator==(const Summary&) const = default;
};
constexpr auto JsonFields(const Summary*) {
  return std::make_tuple(
      tw::Field("id", &Summary::ID), tw::Field("packageHash", &Summary::PackageHash),
      tw::Field("reportHash", &Summary::ReportHash), tw::Field("packageID", &Summary::PackageID),
      tw::Field("version", &Summary::Version), tw::Field("engineVersion", &Summary::EngineVersion),
      tw::Field("fixtureHash", &Summary::FixtureHash), tw::Field("oracle", &Summary::Oracle),
      tw::Field("provenance", &Summary::Provenance));
}

// How much the fixtures asserted.
struct ExpectationSummary {
  std::optional<int64_t> ResultCount;  // present when the fixtures gave one, even 0
  int64_t OutcomeCount = 0;
  int64_t MetricCount = 0;
  int64_t DiagnosticCount = 0;
  int64_t EncodingCount = 0;
  bool operator==(const ExpectationSummary&) const = default;
};
constexpr auto JsonFields(const ExpectationSummary*) {
  return std::make_tuple(tw::Field("resultCount", &ExpectationSummary::ResultCount, kOmitEmpty),
                         tw::Field("outcomeCount", &ExpectationSummary::OutcomeCount),
                         tw::Field("metricCount", &ExpectationSummary::MetricCount),
                         tw::Field("diagnosticCount", &ExpectationSummary::DiagnosticCount),
                         tw::Field("encodingCount", &ExpectationSummary::EncodingCount));
}

// The content of a report file.
struct ReportArtifact {
  std::string PackageHash;
  std::string FixtureHash;
  std::string EngineVersion;
  std::string Oracle;
  std::string Provenance;
  ExpectationSummary Expectations;
  protocol::Report Report;
};
constexpr auto JsonFields(const ReportArtifact*) {
  return std::make_tuple(tw::Field("packageHash", &ReportArtifact::PackageHash),
                         tw::Field("fixtureHash", &ReportArtifact::FixtureHash),
                         tw::Field("engineVersion", &ReportArtifact::EngineVersion),
                         tw::Field("oracle", &ReportArtifact::Oracle),
                         tw::Field("provenance", &ReportArtifact::Provenance),
                         tw::Field("expectations", &ReportArtifact::Expectations),
                         tw::Field("report", &ReportArtifact::Report));
}

// A verified candidate: the nine Summary members at the top level, then "artifact".
struct Candidate : Summary {
  ReportArtifact Artifact;
};
constexpr auto JsonFields(const Candidate*) {
  return std::tuple_cat(JsonFields(static_cast<const Summary*>(nullptr)),
                        std::make_tuple(tw::Field("artifact", &Candidate::Artifact)));
}

// One page of a listing. NextCursor is empty on the last page.
struct Page {
  std::vector<Summary> Items;
  std::string NextCursor;
};
constexpr auto JsonFields(const Page*) {
  return std::make_tuple(tw::Field("items", &Page::Items),
                         tw::Field("nextCursor", &Page::NextCursor, kOmitEmpty));
}

// Canonical JSON of the records above: compact, members in declaration order, the store's
// escapes and shortest numbers. Equal records always give equal bytes. The report inside an
// artifact is written and read by protocol::WriteJson/ReadJson, found through its type.
void WriteJson(JsonWriter& w, const ReportArtifact& a);
void WriteJson(JsonWriter& w, const Candidate& c);
std::string CanonicalJson(const Summary& s);
std::string CanonicalJson(const ReportArtifact& a);
std::string CanonicalJson(const Candidate& c);
std::string CanonicalJson(const Page& p);
std::string CanonicalJson(const Error& e);

// The open store. Holds the root directory handle and nothing else mutable, so one Store may
// be used from any number of threads; writers and readers across threads and processes
// coordinate through the "catalog.lock" file in the root.
class Store {
 public:
  // Creates the directory and its missing parents (0700) and opens it. The root must be a
  // real directory (not a symbolic link) with no group or other permission bits; the store
  // never changes permissions itself.
  static Result<std::unique_ptr<Store>> New(std::string_view path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the root handle. Every later operation fails.
  tw::Status Close();

  // Compiles the package, parses and replays the fixtures, and publishes a passing package,
  // its report and its marker. Staging equal inputs again returns the same candidate.
  Result<Candidate> Stage(const CancelToken& ctx, std::string_view pkgJSON,
                          std::string_view fixturesJSON) const;
  // A visible candidate, verified from its files. A missing marker is NotFound().
  Result<Candidate> Inspect(std::string_view id) const;
  // A trashed candidate, verified from its files.
  Result<Candidate> InspectDeleted(std::string_view id) const;
  // Visible candidates in ascending ID order after the cursor; limit 1..100.
  Result<Page> List(std::string_view cursor, int64_t limit) const;
  // Trashed candidates, likewise.
  Result<Page> ListDeleted(std::string_view cursor, int64_t limit) const;
  // The package bytes with this hash, verified.
  Result<std::string> ReadPackage(std::string_view packageHash) const;
  // Hides a candidate behind a trash marker; the expected hash is the one the user reviewed.
  Result<Summary> Trash(std::string_view id, std::string_view expectedPackageHash) const;
  // Removes the trash marker; a visible candidate is returned unchanged.
  Result<Summary> Restore(std::string_view id, std::string_view expectedPackageHash) const;

 private:
  explicit Store(int fd);
  // The root handle; -1 once closed.
  std::atomic<int> fd_{-1};
};

}  // namespace tw::store
