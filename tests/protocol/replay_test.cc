// Replay: fixture checks in order, expectation grading, statuses, the report size rule and the
// report's exact JSON form.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <functional>

#include "protocol/expectations.h"
#include "replay_helpers.h"

namespace tw::protocol {
namespace {

using boost::json::object;
using testing::Advance;
using testing::Codes;
using testing::Ev;
using testing::Fixture;
using testing::kBinaryPackage;
using testing::kDelimiterPackage;
using testing::Messages;
using testing::MustCompileText;
using testing::Mutated;
using testing::Outcomes;
using testing::ReplayOf;
using testing::Rx;
using testing::TempReply;
using testing::TempRequest;
using testing::Tx;

// TEMP 0 answered with 231 tenths; one result "success", metric 23.1.
FixtureSet Exchange() {
  // The request is record 1 at 0 ms and the reply is record 2 at 1 ms. Setting resultCount makes
  // the expectations present, so the replay is graded rather than left unverified.
  FixtureSet f = Fixture({Tx(0, 1, TempRequest(0)), Rx(1, 2, TempReply(0, 231))});
  f.expect.resultCount = 1;
  return f;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Compiled anew for each test from the binary test package.
  std::shared_ptr<const Compiled> bin_ = MustCompileText(kBinaryPackage);
};

TEST_F(ReplayTest, FixtureChecksInOrder) {
  using Edit = std::function<void(FixtureSet&)>;
  // Each case edits a valid Exchange() fixture and names the diagnostic that must come last in the
  // report.
  struct Case {
    const char* name;
    Edit edit;
    std::string code, message;
    bool oracle_read;  // the report's "oracle" was set before the failure
  };
  // These three messages are shared by several cases, so one budget check covers several different
  // fields.
  const std::string kBudget = "fixture metadata/expectation count exceeds budget";
  const std::string kString = "expectation string exceeds 128 bytes";
  const std::string kEncoded = "encoded expectation exceeds limits";
  // The table follows the order in which Replay validates a fixture. The count, schema, length and
  // oracle checks fail before the oracle is copied into the report, so those cases expect an empty
  // oracle. The per-event checks come after the copy and see "independent". "odd hex" shows that
  // the length and parity check runs before the digit check, which is why "abc" reports
  // LIMIT_EXCEEDED rather than invalid hex. "backwards time" appends a 0 ms event after the 1 ms
  // reply, and the message names its index, 2.
  std::vector<Case> cases = {
      {"10001 events", [](FixtureSet& f) { f.events.assign(10001, Advance(0)); }, "LIMIT_EXCEEDED",
       "test event/encode expectation count exceeds budget", false},
      {"1001 encoded expectations", [](FixtureSet& f) { f.expect.encoded.emplace(1001); },
       "LIMIT_EXCEEDED", "test event/encode expectation count exceeds budget", false},
      {"result count -1", [](FixtureSet& f) { f.expect.resultCount = -1; }, "BAD_SCHEMA",
       "expected result count outside 0..1000", false},
      {"result count 1001", [](FixtureSet& f) { f.expect.resultCount = 1001; }, "BAD_SCHEMA",
       "expected result count outside 0..1000", false},
      {"provenance 8193 bytes", [](FixtureSet& f) { f.provenance.assign(8193, 'p'); },
       "LIMIT_EXCEEDED", kBudget, false},
      {"oracle 33 bytes", [](FixtureSet& f) { f.oracle.assign(33, 'o'); }, "LIMIT_EXCEEDED",
       kBudget, false},
      {"1001 outcomes", [](FixtureSet& f) { f.expect.outcomes.emplace(1001, "success"); },
       "LIMIT_EXCEEDED", kBudget, false},
      {"2001 metric values", [](FixtureSet& f) { f.expect.metricValues.emplace(2001, 1.0); },
       "LIMIT_EXCEEDED", kBudget, false},
      {"1001 diagnostic codes", [](FixtureSet& f) { f.expect.diagnosticCodes.emplace(1001, "X"); },
       "LIMIT_EXCEEDED", kBudget, false},
      {"outcome of 129 bytes",
       [](FixtureSet& f) { f.expect.outcomes.emplace(1, std::string(129, 'x')); }, "LIMIT_EXCEEDED",
       kString, false},
      {"diagnostic code of 129 bytes",
       [](FixtureSet& f) { f.expect.diagnosticCodes.emplace(1, std::string(129, 'x')); },
       "LIMIT_EXCEEDED", kString, false},
      {"nonfinite metric", [](FixtureSet& f) { f.expect.metricValues.emplace(1, std::nan("")); },
       "BAD_SCHEMA", "nonfinite expected metric", false},
      {"encoded command of 129 bytes",
       [](FixtureSet& f) {
         // A 129-byte command name, one byte past the 128-byte limit.
         f.expect.encoded.emplace(1, EncodeExpectation{std::string(129, 'c'), 0, {}, ""});
       },
       "LIMIT_EXCEEDED", kEncoded, false},
      {"encoded hex of 32769 characters",
       [](FixtureSet& f) {
         // 32769 hex characters, one past 32768.
         f.expect.encoded.emplace(1, EncodeExpectation{"TEMP", 0, {}, std::string(32769, '0')});
       },
       "LIMIT_EXCEEDED", kEncoded, false},
      {"encoded with 17 arguments",
       [](FixtureSet& f) {
         EncodeExpectation e{"TEMP", 0, {}, ""};
         // Names a0 through a16 give 17 distinct arguments, one more than the limit.
         for (int i = 0; i < 17; i++) e.args["a" + std::to_string(i)] = i;
         f.expect.encoded.emplace(1, e);
       },
       "LIMIT_EXCEEDED", kEncoded, false},
      {"oracle claim", [](FixtureSet& f) { f.oracle = "certified"; }, "BAD_SCHEMA",
       "oracle must be independent or none (claim, not certification)", false},
      {"event kind of 33 bytes", [](FixtureSet& f) { f.events[1].kind.assign(33, 'k'); },
       "LIMIT_EXCEEDED", "event kind exceeds length limit", true},
      {"backwards time names the index", [](FixtureSet& f) { f.events.push_back(Advance(0)); },
       "BAD_EVENT", "event 2 has backwards/out-of-range time or zero generation", true},
      {"time beyond a day", [](FixtureSet& f) { f.events[0].atMS = 86400001; }, "BAD_EVENT",
       "event 0 has backwards/out-of-range time or zero generation", true},
      {"zero generation", [](FixtureSet& f) { f.events[1].generation = 0; }, "BAD_EVENT",
       "event 1 has backwards/out-of-range time or zero generation", true},
      {"unknown kind", [](FixtureSet& f) { f.events[1].kind = "rx"; }, "UNSUPPORTED_CAPABILITY",
       "unknown event kind rx", true},
      {"reset first",
       [](FixtureSet& f) { f.events.insert(f.events.begin(), Ev("connection_reset", 0, 0, "")); },
       "BAD_EVENT", "reset requires increasing generation", true},
      {"generation change", [](FixtureSet& f) { f.events[1].generation = 2; }, "BAD_EVENT",
       "generation changed without explicit reset", true},
      {"odd hex before its digits are checked", [](FixtureSet& f) { f.events[1].hex = "abc"; },
       "LIMIT_EXCEEDED", "hex input exceeds remaining byte budget or has odd length", true},
      {"hex beyond the 1 MiB budget",
       [](FixtureSet& f) { f.events[1].hex.assign(2 * 1048576 - 2 * 7 + 2, '0'); },
       "LIMIT_EXCEEDED", "hex input exceeds remaining byte budget or has odd length", true},
      {"invalid hex", [](FixtureSet& f) { f.events[1].hex = "zz"; }, "BAD_EVENT",
       "invalid hex in event", true},
      {"bytes in advance_time",
       [](FixtureSet& f) { f.events.push_back(Ev("advance_time", 5, 0, "00")); }, "BAD_EVENT",
       "only byte events may contain hex", true},
      {"record 0", [](FixtureSet& f) { f.events[1].recordID = 0; }, "BAD_EVENT",
       "byte records require unique nonzero recordID", true},
      {"record reused", [](FixtureSet& f) { f.events[1].recordID = 1; }, "BAD_EVENT",
       "byte records require unique nonzero recordID", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The first event of Exchange() is the 7-byte request. This leaves 1048569 bytes of the 1 MiB
    // budget, and the oversized case asks for (2*1048576-12)/2 = 1048570, exactly one byte over.
    FixtureSet f = Exchange();
    k.edit(f);
    Report r = ReplayOf(bin_, f);
    EXPECT_EQ(r.status, "input_error");
    ASSERT_FALSE(r.diagnostics.empty());
    // Runner diagnostics from events that were already processed may come first, so only the last
    // diagnostic is the failing check.
    const Diagnostic& d = r.diagnostics.back();
    EXPECT_EQ(d.severity, "error");
    EXPECT_EQ(d.code, k.code);
    EXPECT_EQ(d.message, k.message);
    // Every fixture-check failure, even one about an expectation field, is reported at the path
    // /events.
    EXPECT_EQ(d.path, "/events");
    EXPECT_EQ(r.oracle, k.oracle_read ? "independent" : "");
    // The package hash is filled in even when the fixture is rejected.
    EXPECT_EQ(r.packageHash, bin_->hash);
  }
}

TEST_F(ReplayTest, InputErrorKeepsWhatTheRunnerProduced) {
  FixtureSet f = Exchange();
  // Event 0 is processed before the bad hex in event 1 is found, so the runner's result for the
  // request survives.
  f.events[1].hex = "zz";
  Report r = ReplayOf(bin_, f);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "pending");
  EXPECT_EQ(r.diagnostics.size(), 1u);  // expectations were not evaluated
  // Only the request event was counted.
  EXPECT_EQ(r.usage.events, 1);
}

TEST_F(ReplayTest, AcceptedEventForms) {
  // Equal times, advance events all with record 0, either hex case, an empty byte event.
  FixtureSet f = Fixture({Advance(0), Advance(0), Tx(0, 1, TempRequest(0)),
                          Ev("rx_bytes", 1, 2, "a55a008102e70020fc"), Ev("rx_bytes", 1, 3, "")});
  // The empty rx_bytes record adds no result, so exactly one outcome is expected.
  f.expect.outcomes = std::vector<std::string>{"success"};
  Report r = ReplayOf(bin_, f);
  EXPECT_EQ(r.status, "passed") << ReportJson(r);
  EXPECT_EQ(r.usage.events, 5);
  // 16 = 7 request bytes + 9 reply bytes + 0 from the empty event; the advance events add nothing.
  EXPECT_EQ(r.usage.inputBytes, 16);
}

TEST_F(ReplayTest, EachExpectationKindMismatches) {
  using Edit = std::function<void(Expectation&)>;
  // Each case starts from an empty Expectation, so only the kinds it sets are graded.
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::string> messages;
    std::string expected, actual;  // of the last mismatch
  };
  // expected and actual hold JSON text. 23.099999999999998 is the double next to 23.1 and still
  // mismatches, because metric values are compared by their shortest text.
  std::vector<Case> cases = {
      {"result count",
       [](Expectation& e) { e.resultCount = 2; },
       {"result count mismatch"},
       "2",
       "1"},
      {"outcomes, empty list",
       [](Expectation& e) { e.outcomes = std::vector<std::string>{}; },
       {"request outcomes mismatch"},
       "[]",
       R"(["success"])"},
      {"metric values",
       [](Expectation& e) { e.metricValues = std::vector<double>{23.099999999999998}; },
       {"metric values mismatch"},
       "[23.099999999999998]",
       "[23.1]"},
      {"diagnostic codes",
       [](Expectation& e) { e.diagnosticCodes = std::vector<std::string>{"UNKNOWN_TIMEOUT"}; },
       {"diagnostic codes mismatch"},
       R"(["UNKNOWN_TIMEOUT"])",
       "[]"},
      {"diagnostic codes see the earlier mismatch",
       [](Expectation& e) {
         // Grading order matters here: the result-count mismatch adds an EXPECTATION_MISMATCH
         // diagnostic before diagnostic codes are graded, so the actual codes contain it.
         e.resultCount = 3;
         e.diagnosticCodes = std::vector<std::string>{};
       },
       {"result count mismatch", "diagnostic codes mismatch"},
       "[]",
       R"(["EXPECTATION_MISMATCH"])"},
      {"encoded bytes",
       [](Expectation& e) {
         // Only the last byte differs from the real encoding. The actual hex is reported in lower
         // case, while the expected hex keeps the fixture's text.
         e.encoded = std::vector<EncodeExpectation>{{"TEMP", 0, {}, "A55A0001007B52"}};
       },
       {"encoded bytes mismatch for TEMP"},
       R"("A55A0001007B52")",
       R"("a55a0001007b51")"},
      {"encoding fails",
       [](Expectation& e) {
         // An unknown command cannot be encoded. The empty actual still counts as a mismatch even
         // though the expected hex is also empty.
         e.encoded = std::vector<EncodeExpectation>{{"NOPE", 0, {}, ""}};
       },
       {"encoded bytes mismatch for NOPE"},
       R"("")",
       R"("")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FixtureSet f = Exchange();
    // Clears the resultCount that Exchange() set.
    f.expect = Expectation{};
    k.edit(f.expect);
    Report r = ReplayOf(bin_, f);
    EXPECT_EQ(r.status, "expectation_failed");
    EXPECT_EQ(Messages(r), k.messages);
    // In the two-mismatch case, both diagnostics must carry the same code, severity and path.
    for (const Diagnostic& d : r.diagnostics) {
      EXPECT_EQ(d.code, "EXPECTATION_MISMATCH");
      EXPECT_EQ(d.severity, "error");
      EXPECT_EQ(d.path, "/expect");
    }
    EXPECT_EQ(r.diagnostics.back().expected, k.expected);
    EXPECT_EQ(r.diagnostics.back().actual, k.actual);
  }
}

TEST_F(ReplayTest, Statuses) {
  auto encoded_only = [] {
    // No events at all: the encode expectation alone grades the package.
    FixtureSet f = Fixture({});
    f.expect.encoded = std::vector<EncodeExpectation>{{"TEMP", 0, {}, "A55A0001007B51"}};
    return f;
  };
  FixtureSet f = encoded_only();
  EXPECT_EQ(ReplayOf(bin_, f).status, "passed");  // upper-case hex matches
  // oracle "none" makes the status "unverified" even though every expectation passes.
  f.oracle = "none";
  Report r = ReplayOf(bin_, f);
  EXPECT_EQ(r.status, "unverified");
  EXPECT_EQ(r.oracle, "none");
  f = encoded_only();
  // An empty provenance also leaves the status "unverified".
  f.provenance = "";
  EXPECT_EQ(ReplayOf(bin_, f).status, "unverified");
  f = Exchange();
  // With no expectation of any kind, nothing is graded.
  f.expect = Expectation{};
  EXPECT_EQ(ReplayOf(bin_, f).status, "unverified");
  f.expect.encoded = std::vector<EncodeExpectation>{};  // present, even empty
  EXPECT_EQ(ReplayOf(bin_, f).status, "passed");

  // A null package is rejected as BAD_SCHEMA input, and the engine version is still reported.
  r = Replay(CancelToken(), nullptr, Exchange());
  EXPECT_EQ(r.status, "input_error");
  EXPECT_EQ(Messages(r), std::vector<std::string>{"compiled package is nil"});
  EXPECT_EQ(r.diagnostics[0].code, "BAD_SCHEMA");
  EXPECT_EQ(r.engineVersion, "0.1.0");
}

TEST_F(ReplayTest, CancelledReplayStopsBeforeTheNextEvent) {
  CancelSource src = WithCancel(CancelToken());
  // Cancelled before Replay starts, so the token is already cancelled when the first event is
  // checked.
  src.cancel();
  FixtureSet f = Exchange();
  f.expect.resultCount = 5;  // not evaluated
  Report r = Replay(src.token, bin_, f);
  EXPECT_EQ(r.status, "runtime_error");
  EXPECT_EQ(Codes(r), std::vector<std::string>{"CANCELLED"});
  EXPECT_EQ(r.diagnostics[0].message, "context canceled");
  // No event was processed.
  EXPECT_EQ(r.usage.events, 0);
}

TEST(MetricValuesTest, ComparedByShortestText) {
  // 231*0.1 prints in its shortest form as 23.1. 0.1+0.2 prints as 0.30000000000000004, so it
  // differs from 0.3.
  EXPECT_TRUE(SameMetricValues({231 * 0.1}, {23.1}));
  EXPECT_FALSE(SameMetricValues({0.1 + 0.2}, {0.3}));
  // -0.0 and 0.0 compare equal as doubles but have different text, so they do not match.
  EXPECT_FALSE(SameMetricValues({-0.0}, {0.0}));
  EXPECT_TRUE(SameMetricValues({-0.0}, {-0.0}));
  // Lists of different lengths never match.
  EXPECT_FALSE(SameMetricValues({1}, {1, 1}));
}

TEST(ReportSizeTest, OversizedReportKeepsOnlyItsSummary) {
  // PING replies with a long text value: the field maps fill the output budget, and what the
  // budget does not charge (each result's later outcome, state and completion time) carries
  // the report past 1 MiB.
  auto c = MustCompileText(Mutated(kDelimiterPackage, [](object& p) {
    // The 800-byte reply value needs a larger maxFrame: StoppingFaults shows that a 71-byte
    // delimited frame already exceeds the package's default.
    p["framing"].as_object()["maxFrame"] = 16384;
    // Sequences cycle through 1..254 and repeat across the 1000 requests, so completed sequences
    // must be reusable.
    p["sequence"].as_object()["reuse"] = "completed";
  }));
  std::vector<Event> events;
  uint64_t record = 1;
  std::string value(800, 'v');
  for (int i = 0; i < 1000; i++) {
    std::string seq = std::to_string(1 + i % 254);
    // Every event is at 86400000, the latest time the fixture checks allow, so no deadline passes
    // between a request and its reply.
    events.push_back(Tx(86400000, record++, "#PING|" + seq + "#"));
    events.push_back(Rx(86400000, record++, "#ACK|0|" + seq + "|" + value + "#"));
  }
  FixtureSet f = Fixture(events);
  // The count would match, but the oversized report ends as runtime_error before the expectations
  // can pass.
  f.expect.resultCount = 1000;
  Report r = ReplayOf(c, f);
  EXPECT_EQ(r.status, "runtime_error");
  EXPECT_TRUE(r.detailsOmitted);
  EXPECT_TRUE(r.results.empty());
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].code, "LIMIT_EXCEEDED");
  EXPECT_EQ(r.diagnostics[0].message, "report exceeds 1MiB; details omitted");
  EXPECT_EQ(r.diagnostics[0].path, "");
  // outputBytes keeps the full charged size even though the details were dropped.
  EXPECT_GT(r.usage.outputBytes, 1000000);
  std::string json = ReportJson(r);
  // Omitted details serialize results and metrics as null, followed by the single size diagnostic.
  EXPECT_NE(json.find(R"("results":null,"metrics":null,"diagnostics":[{)"), std::string::npos);
  EXPECT_LT(json.size(), 1024u);
}

TEST(ReportJsonTest, ExactForm) {
  // Both files are read from the source tree, so this test pins the example package and its
  // fixtures.
  auto c = MustCompileText(testing::ReadSourceFile("examples/binary.json"));
  ParsedFixtures f = ParseFixtures(testing::ReadSourceFile("examples/binary.fixtures.json"));
  Report r = Replay(CancelToken(), c, f.fixtures);
  // The 9-byte reply occupies bytes 0..9 of record 2.
  const std::string spans = R"([{"recordID":2,"start":0,"end":9}])";
  // The result as first charged, when the request is seen: state "new", no outcome or fields, and
  // no response span yet.
  const std::string initial =
      R"({"startedAtMS":0,"completedAtMS":0,"command":"TEMP","sequence":0,"generation":1,)"
      R"("state":"new","outcome":"","fields":{},"requestSource":[{"recordID":1,"start":0,)"
      R"("end":7}],"responseSource":[]})";
  const std::string fields = R"({"cmd":"129","seq":"0","value":"231"})";
  // The metric carries the reply's spans as its source, and its value 23.1 comes from 231 tenths.
  const std::string metric =
      R"({"args":{},"atMS":1,"command":"TEMP","sequence":0,"generation":1,"value":23.1,)"
      R"("unit":"°C","series":"temperature","source":)" +
      spans + "}";
  // Charged: the new result, the measurement list, the field map, the response spans.
  size_t charged = initial.size() + metric.size() + 2 + fields.size() + spans.size();
  // The report's own outputBytes equals the charged sum, which leaves out the result's later
  // state, outcome and completion time. inputBytes 16 = 7 + 9, and peakBuffer 9 is the whole
  // reply.
  std::string want =
      R"({"observerState":"","engineVersion":"0.1.0","packageHash":")" + c->hash +
      R"(","status":"passed","oracle":"independent","results":[{"startedAtMS":0,)"
      R"("completedAtMS":1,"command":"TEMP","sequence":0,"generation":1,"state":"done",)"
      R"("outcome":"success","fields":)" +
      fields + R"(,"requestSource":[{"recordID":1,"start":0,"end":7}],"responseSource":)" + spans +
      R"(}],"metrics":[)" + metric + R"(],"diagnostics":[],"usage":{"outputBytes":)" +
      std::to_string(charged) +
      R"(,"inputBytes":16,"events":2,"transitions":2,"peakBuffer":9,"peakPending":1}})";
  EXPECT_EQ(ReportJson(r), want);
}

TEST(ReportJsonTest, EvictedCountersAndOmittedLists) {
  Report r;
  // A non-zero evictedMetrics is written first, before observerState. ExactForm's report has none
  // and starts at observerState.
  r.evictedMetrics = 3;
  r.status = "observing";
  r.oracle = "none";
  Result x;
  // With fieldsOmitted set, fields serialize as null rather than {}.
  x.fieldsOmitted = true;
  x.requestSource = {{1, 0, 2}};
  r.results.push_back(x);
  Diagnostic d = ErrorDiagnostic("EXPECTATION_MISMATCH", "/expect", "m");
  d.expected = "[1,2.5]";
  // The escaped text is carried through unchanged by the write and read round trip.
  d.actual = R"({"a":"\u003c"})";
  r.diagnostics.push_back(d);
  std::string json = ReportJson(r);
  EXPECT_EQ(json.rfind(R"({"evictedMetrics":3,"observerState":"",)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("outcome":"","fields":null,)"), std::string::npos) << json;

  Report back;
  // Reading the JSON back yields an equal Report, and writing that Report again reproduces the
  // same bytes.
  ASSERT_TRUE(ReadJson(boost::json::parse(json), back).ok());
  EXPECT_EQ(back, r);
  EXPECT_EQ(ReportJson(back), json);

  // With detailsOmitted set, even empty results and metrics serialize as null, and that form
  // round-trips too.
  r.detailsOmitted = true;
  r.results.clear();
  json = ReportJson(r);
  EXPECT_NE(json.find(R"("results":null,"metrics":null,)"), std::string::npos) << json;
  ASSERT_TRUE(ReadJson(boost::json::parse(json), back).ok());
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace tw::protocol
