/*
 * Covers Stage from input to published files. A successful stage writes a package, a report and a
 * candidate marker named by SHA-256 hashes, with the ID being the hash of the package hash, a
 * colon and the report hash. Canonical JSON tests fix field order and escaping for summaries,
 * artifacts and candidates. Refusal cases cover size limits, validation, oracle and provenance
 * rules, missing expectations and failed replay, and none of them writes a file. Further tests
 * cover idempotent restaging, a shared package file, cancellation and a pre-existing report that
 * differs.
 */
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <string>

#include "base/crypto.h"
#include "store/store.h"
#include "store_fixture.h"

namespace tw::store::testing {
namespace {

TEST_F(StoreTest, StageExamplePublishesThreeVerifiedFiles) {
  Store& s = Open();
  const std::string pkg = ExamplePackage(), fx = ExampleFixtures();
  Candidate c = MustStage(pkg, fx);
  ASSERT_EQ(c.ID.size(), 64u);
  EXPECT_EQ(c.PackageHash, Sha256Hex(pkg));
  EXPECT_EQ(c.FixtureHash, Sha256Hex(fx));
  EXPECT_EQ(c.PackageID, "independent-binary");
  EXPECT_EQ(c.Version, "0.1.0");
  EXPECT_EQ(c.EngineVersion, "0.1.0");
  EXPECT_EQ(c.Oracle, "independent");
  EXPECT_EQ(c.Artifact.Report.status, "passed");
  EXPECT_EQ(c.Artifact.Report.packageHash, c.PackageHash);
  // Fields in order are the result, outcome, metric, diagnostic and encoding counts, matching the
  // key order in the ToJson test below.
  EXPECT_EQ(c.Artifact.Expectations, (ExpectationSummary{1, 1, 1, 0, 1}));
  EXPECT_EQ(c.ID, Sha256Hex(c.PackageHash + ":" + c.ReportHash));

  auto files = Snapshot();
  ASSERT_EQ(files.size(), 4u);  // package, report, marker and the lock file
  EXPECT_EQ(files["package-" + c.PackageHash + ".json"], pkg);
  const std::string report = files["report-" + c.ReportHash + ".json"];
  EXPECT_EQ(Sha256Hex(report), c.ReportHash);
  EXPECT_EQ(report, CanonicalJson(c.Artifact));
  // The marker holds only the Summary part; the artifact lives in the report file.
  EXPECT_EQ(files["candidate-" + c.ID + ".json"], CanonicalJson(static_cast<Summary&>(c)));
  EXPECT_EQ(files["catalog.lock"], "");
  // The fixture bytes are hashed, never stored.
  for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.find("tx_observed"), std::string::npos);

  struct stat st;
  ASSERT_EQ(::lstat(Path("candidate-" + c.ID + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto inspected = s.Inspect(c.ID);
  ASSERT_TRUE(inspected.ok()) << inspected.message();
  // Inspect rebuilds the full candidate from the marker and the report, and the report re-encodes
  // to its stored bytes.
  EXPECT_EQ(static_cast<const Summary&>(*inspected), static_cast<const Summary&>(c));
  EXPECT_EQ(CanonicalJson(inspected->Artifact), report)
      << "the report reads back to the same bytes";
  auto bytes = s.ReadPackage(c.PackageHash);
  ASSERT_TRUE(bytes.ok()) << bytes.message();
  EXPECT_EQ(*bytes, pkg);
}

TEST_F(StoreTest, CanonicalSummaryKeepsOrderAndEscapes) {
  Summary s{"i", "p", "r", "<pkg>", "1&2", "0.1.0", "f", "independent", "a\u2028b\u2029c \xff"};
  EXPECT_EQ(CanonicalJson(s),
            R"({"id":"i","packageHash":"p","reportHash":"r","packageID":"\u003cpkg\u003e",)"
            R"("version":"1\u00262","engineVersion":"0.1.0","fixtureHash":"f",)"
            R"("oracle":"independent","provenance":"a\u2028b\u2029c \ufffd"})");
  // A default summary leaves out resultCount, while an explicit zero writes it, so an absent
  // result count and a count of zero stay distinguishable.
  ExpectationSummary none;
  EXPECT_EQ(tw::ToJson(none),
            R"({"outcomeCount":0,"metricCount":0,"diagnosticCount":0,"encodingCount":0})");
  ExpectationSummary zero{0, 0, 0, 0, 0};
  EXPECT_EQ(tw::ToJson(zero), R"({"resultCount":0,"outcomeCount":0,"metricCount":0,)"
                              R"("diagnosticCount":0,"encodingCount":0})");
}

TEST_F(StoreTest, CanonicalArtifactAndCandidateKeepOrder) {
  // The artifact's keys appear in declaration order, with the report embedded exactly as
  // protocol::ReportJson produces it.
  ReportArtifact a{"p", "f", "0.1.0", "independent", "<src>", ExpectationSummary{2, 1, 0, 0, 3},
                   {}};
  a.Report.status = "passed";
  const std::string report = protocol::ReportJson(a.Report);
  const std::string artifact =
      R"({"packageHash":"p","fixtureHash":"f","engineVersion":"0.1.0","oracle":"independent",)"
      R"("provenance":"\u003csrc\u003e","expectations":{"resultCount":2,"outcomeCount":1,)"
      R"("metricCount":0,"diagnosticCount":0,"encodingCount":3},"report":)" +
      report + "}";
  EXPECT_EQ(CanonicalJson(a), artifact);

  Candidate c;
  // Candidate JSON is the summary fields followed by "artifact".
  static_cast<Summary&>(c) = Summary{"i", "p", "r", "pkg", "1", "0.1.0", "f", "independent", ""};
  c.Artifact = a;
  EXPECT_EQ(CanonicalJson(c),
            R"({"id":"i","packageHash":"p","reportHash":"r","packageID":"pkg","version":"1",)"
            R"("engineVersion":"0.1.0","fixtureHash":"f","oracle":"independent","provenance":"",)"
            R"("artifact":)" +
                artifact + "}");
}

// Restaging the same inputs returns the same ID and leaves every file untouched.
TEST_F(StoreTest, StagingTwiceLeavesOneSetOfFiles) {
  Open();
  Candidate a = MustStage(ExamplePackage(), ExampleFixtures());
  auto before = Snapshot();
  Candidate b = MustStage(ExamplePackage(), ExampleFixtures());
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(Snapshot(), before) << "no new or changed file, no temporary left behind";
}

// The package file is keyed by package hash, so it is shared, while each fixture set gets its own
// report and marker.
TEST_F(StoreTest, SamePackageWithTwoFixtureSetsSharesThePackageFile) {
  Store& s = Open();
  Candidate a = MustStage(ExamplePackage(), ExampleFixtures());
  Candidate b = MustStage(ExamplePackage(), FixturesWithProvenance("second independent source"));
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(a.PackageHash, b.PackageHash);
  EXPECT_EQ(Names("package-").size(), 1u);
  EXPECT_EQ(Names("report-").size(), 2u);
  EXPECT_EQ(Names("candidate-").size(), 2u);
  auto page = s.List("", 10);
  ASSERT_TRUE(page.ok()) << page.message();
  EXPECT_EQ(page->Items.size(), 2u);
}

// diagnostics states whether the returned store error must carry diagnostics.
struct RefusalCase {
  const char* name;
  std::string package;
  std::string fixtures;
  std::string code;
  std::string message;
  bool diagnostics;
};

TEST_F(StoreTest, StageRefusals) {
  const std::string pkg = ExamplePackage();
  const std::string oracle =
      "MISSING_ORACLE: stage requires package/fixture provenance and independent oracle "
      "declaration; declaration is not authentication";
  std::string blankProvenancePkg = pkg;
  {
    boost::json::value v = boost::json::parse(pkg);
    // Whitespace including the ideographic space U+3000 counts as blank.
    v.as_object()["provenance"] = " \t\u3000";
    blankProvenancePkg = boost::json::serialize(v);
  }
  const RefusalCase cases[] = {
      {"package too large", std::string(262145, ' '), ExampleFixtures(), kLimitExceeded,
       "LIMIT_EXCEEDED: package or fixture input too large", false},
      {"fixtures too large", pkg, std::string(4194305, ' '), kLimitExceeded,
       "LIMIT_EXCEEDED: package or fixture input too large", false},
      {"package invalid", "{}", ExampleFixtures(), kInvalidPackage,
       "INVALID_PACKAGE: package validation failed", true},
      {"fixtures invalid", pkg, "{\"provenance\":1}", kInvalidFixtures,
       "INVALID_FIXTURES: fixture validation failed", true},
      {"oracle in other case", pkg, EditFixtures([](auto& o) { o["oracle"] = "Independent"; }),
       kMissingOracle, oracle, false},
      {"oracle none", pkg, EditFixtures([](auto& o) { o["oracle"] = "none"; }), kMissingOracle,
       oracle, false},
      {"provenance of 8193 bytes", pkg, FixturesWithProvenance(std::string(8193, 'p')),
       kMissingOracle, oracle, false},
      {"blank fixture provenance", pkg, FixturesWithProvenance(" \n\t\u2028 "), kMissingOracle,
       oracle, false},
      {"blank package provenance", blankProvenancePkg, ExampleFixtures(), kMissingOracle, oracle,
       false},
      {"no expectations", pkg, EditFixtures([](auto& o) { o["expect"] = boost::json::object(); }),
       kMissingExpectations, "MISSING_EXPECTATIONS: stage requires explicit test expectations",
       false},
      {"only empty lists", pkg, EditFixtures([](auto& o) {
         o["expect"] = boost::json::object{{"outcomes", boost::json::array()},
                                           {"diagnosticCodes", boost::json::array()}};
       }),
       kMissingExpectations, "MISSING_EXPECTATIONS: stage requires explicit test expectations",
       false},
      {"replay fails", pkg,
       EditFixtures([](auto& o) { o["expect"].as_object()["metricValues"] = {23.2}; }), kTestFailed,
       "TEST_FAILED: candidate replay did not pass", true},
  };
  Store& s = Open();
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.Stage(CancelToken::Background(), c.package, c.fixtures);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().StoreError(), nullptr);
    EXPECT_EQ(r.error().StoreError()->Code, c.code);
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(!r.error().StoreError()->Diagnostics.empty(), c.diagnostics);
  }
  EXPECT_TRUE(Snapshot().empty()) << "a refused stage writes nothing";
}

// 8192 bytes is the largest provenance that is accepted.
TEST_F(StoreTest, ProvenanceOfExactly8192BytesIsAccepted) {
  Open();
  MustStage(ExamplePackage(), FixturesWithProvenance(std::string(8192, 'p')));
}

TEST_F(StoreTest, ResultCountOfZeroIsAnExpectation) {
  Open();
  // With no events, expecting a result count of 0 still counts as explicit, giving an all-zero
  // summary and a report that writes "resultCount":0.
  std::string fx = EditFixtures([](boost::json::object& o) {
    o["events"] = boost::json::array();
    o["expect"] = boost::json::object{{"resultCount", 0}};
  });
  Candidate c = MustStage(ExamplePackage(), fx);
  EXPECT_EQ(c.Artifact.Expectations, (ExpectationSummary{0, 0, 0, 0, 0}));
  EXPECT_NE(ReadTextFile(Path("report-" + c.ReportHash + ".json")).find("\"resultCount\":0"),
            std::string::npos);
}

// A token cancelled beforehand returns the context error, no store code, and writes no files.
TEST_F(StoreTest, CancelledStageWritesNothing) {
  Store& s = Open();
  CancelSource src = WithCancel(CancelToken::Background());
  src.cancel();
  auto r = s.Stage(src.token, ExamplePackage(), ExampleFixtures());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().StoreError(), nullptr);
  EXPECT_EQ(r.message(), "context canceled");
  EXPECT_TRUE(Snapshot().empty());
}

TEST_F(StoreTest, ExistingArtifactThatDiffersFailsThePublish) {
  Store& s = Open();
  Candidate c = MustStage(ExamplePackage(), ExampleFixtures());
  const std::string report = Path("report-" + c.ReportHash + ".json");
  const std::string marker = Path("candidate-" + c.ID + ".json");
  const std::string original = ReadTextFile(report);
  // Removing the marker makes the next Stage publish the report again, and that publish meets the
  // altered file.
  ASSERT_EQ(::unlink(marker.c_str()), 0);

  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {std::string(original).replace(10, 1, "X"),
       "CORRUPT_ARTIFACT: existing immutable artifact differs"},
      {original.substr(0, original.size() - 1),
       "CORRUPT_ARTIFACT: existing immutable artifact differs"},
      {original + " ", "LIMIT_EXCEEDED: artifact exceeds read budget"},
  };
  for (const Case& k : cases) {
    WriteTextFile(report, k.content);
    ::chmod(report.c_str(), 0600);
    auto r = s.Stage(CancelToken::Background(), ExamplePackage(), ExampleFixtures());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), k.message);
    EXPECT_EQ(ReadTextFile(report), k.content) << "the existing file is never replaced";
    EXPECT_TRUE(Names("candidate-").empty());
    EXPECT_TRUE(Names("tmp-").empty());
  }
  // A failed stage leaves harmless leftovers; restoring the right bytes lets it complete.
  WriteTextFile(report, original);
  // Once the bytes match, staging completes and republishes the marker under the same ID.
  Candidate again = MustStage(ExamplePackage(), ExampleFixtures());
  EXPECT_EQ(again.ID, c.ID);
}

}  // namespace
}  // namespace tw::store::testing
