// Observation runner behaviour, driven through replay with hand-built fixtures.
#include "protocol/runner.h"

#include <gtest/gtest.h>

#include "replay_helpers.h"

namespace tw::protocol {
namespace {

using boost::json::object;
using testing::Advance;
using testing::Codes;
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

using Spans = std::vector<Span>;

// A write window's requests by sequence: visited in ascending sequence order whatever order
// they were written in (the end of an incomplete write resets them in that order), and a
// sequence written twice in one window keeps its latest request.
TEST(SequenceIdsTest, AscendingAndLatestWins) {
  // SequenceIds maps a sequence number to the id of a request.
  SequenceIds ids;
  // Sequence 3 is set twice and keeps id 4. The negative sequence -1 sorts first.
  for (auto [seq, id] : {std::pair<int64_t, uint64_t>{9, 1}, {3, 2}, {6, 3}, {3, 4}, {-1, 5}})
    ids.Set(seq, id);
  std::vector<SequenceIds::Entry> got(ids.begin(), ids.end());
  EXPECT_EQ(got, (std::vector<SequenceIds::Entry>{{-1, 5}, {3, 4}, {6, 3}, {9, 1}}));
  ASSERT_NE(ids.Find(6), nullptr);
  EXPECT_EQ(*ids.Find(6), 3u);
  // 7 falls between stored keys and 10 lies past the largest key; neither is found.
  EXPECT_EQ(ids.Find(7), nullptr);
  EXPECT_EQ(ids.Find(10), nullptr);
  // After clear the map is empty, so iteration yields nothing.
  ids.clear();
  EXPECT_EQ(ids.Find(3), nullptr);
  EXPECT_EQ(ids.begin(), ids.end());
}

class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Compiled> bin_ = MustCompileText(kBinaryPackage);
  // The delimiter package, in which frames are bounded by '#' and fields split by '|'.
  std::shared_ptr<const Compiled> text_ = MustCompileText(kDelimiterPackage);
};

TEST_F(RunnerTest, ResponseOverThreeRecordsHasThreeSpans) {
  Report r = ReplayOf(text_, Fixture({Tx(0, 1, "#GTEMP|1|2#"), Rx(1, 10, "#AC"), Rx(2, 11, "K|0|1"),
                                      Rx(3, 12, "|231#")}));
  ASSERT_EQ(r.results.size(), 1u) << ReportJson(r);
  const Result& x = r.results[0];
  EXPECT_EQ(x.outcome, "success");
  EXPECT_EQ(x.state, "done");
  EXPECT_EQ(x.completedAtMS, 3);
  // "#GTEMP|1|2#" is 11 bytes in a single record.
  EXPECT_EQ(x.requestSource, (Spans{{1, 0, 11}}));
  // One span for each record that holds part of the response, in arrival order.
  Spans three{{10, 0, 3}, {11, 0, 5}, {12, 0, 5}};
  EXPECT_EQ(x.responseSource, three);
  EXPECT_EQ(x.fields, (std::map<std::string, std::string>{
                          {"code", "0"}, {"reply", "ACK"}, {"seq", "1"}, {"value", "231"}}));
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].source, three);
  EXPECT_EQ(r.metrics[0].value, 231 * 0.1);
  // The request's second number, 2, becomes the metric's index argument.
  EXPECT_EQ(r.metrics[0].args, (std::map<std::string, int64_t>{{"index", 2}}));
  EXPECT_EQ(r.metrics[0].atMS, 3);
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.usage.inputBytes, 11 + 3 + 5 + 5);
  EXPECT_EQ(r.usage.events, 4);
  // 13 = 3 + 5 + 5 bytes held until the closing '#' completes the frame.
  EXPECT_EQ(r.usage.peakBuffer, 13);
}

TEST_F(RunnerTest, BytesOutsideFramesAreDroppedSilently) {
  Report r =
      ReplayOf(text_, Fixture({Tx(0, 1, "junk#PING|1#\r\n#GTEMP|2|3#x#PI"), Tx(0, 2, "NG|3#")}));
  ASSERT_EQ(r.results.size(), 3u) << ReportJson(r);
  EXPECT_EQ(r.results[0].requestSource, (Spans{{1, 4, 12}}));
  EXPECT_EQ(r.results[1].requestSource, (Spans{{1, 14, 25}}));
  EXPECT_EQ(r.results[2].requestSource, (Spans{{1, 26, 29}, {2, 0, 5}}));
  EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);

  // A lone header byte and a repeated first byte before the real header.
  std::string noisy = std::string("\x00\xA5\x00\xA5", 4) + TempRequest(7);
  r = ReplayOf(bin_, Fixture({Tx(0, 1, noisy.substr(0, 5)), Tx(0, 2, noisy.substr(5))}));
  ASSERT_EQ(r.results.size(), 1u) << ReportJson(r);
  EXPECT_EQ(r.results[0].sequence, 7);
  EXPECT_EQ(r.results[0].requestSource, (Spans{{1, 4, 5}, {2, 0, 6}}));
  EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);
}

TEST_F(RunnerTest, DeadlineAtTheInputTimeExpiresFirst) {
  // The deadline is 0 + 100 ms. The reply at exactly 100 is processed after the deadline expires,
  // so it finds no pending request.
  Report r = ReplayOf(bin_, Fixture({Tx(0, 1, TempRequest(0)), Rx(100, 2, TempReply(0, 231))}));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "unknown");
  EXPECT_EQ(r.results[0].state, "unknown");
  EXPECT_EQ(r.results[0].completedAtMS, 100);
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{"sequence 0 reached deadline 100 before input at 100",
                                      "response sequence 0 has no pending request"}));
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"UNKNOWN_TIMEOUT", "UNMATCHED_RESPONSE"}));
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{1, 0, 7}}));
  EXPECT_EQ(r.diagnostics[1].source, (Spans{{2, 0, 9}}));
  EXPECT_EQ(r.diagnostics[0].severity, "warning");
  EXPECT_TRUE(r.metrics.empty());

  // Arriving at 99 ms, the reply is in time. -5 tenths is stored as FB FF and yields -0.5.
  r = ReplayOf(bin_, Fixture({Tx(0, 1, TempRequest(0)), Rx(99, 2, TempReply(0, -5))}));
  EXPECT_EQ(Outcomes(r), std::vector<std::string>{"success"});
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].value, -5 * 0.1);
}

TEST_F(RunnerTest, EqualDeadlinesExpireInSequenceOrder) {
  Report r =
      ReplayOf(bin_, Fixture({Tx(0, 1, TempRequest(5)), Tx(0, 2, TempRequest(3)), Advance(150)}));
  // Expiry diagnostics are ordered by sequence (3 before 5), while results keep the order of
  // writing (5 first).
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{"sequence 3 reached deadline 100 before input at 150",
                                      "sequence 5 reached deadline 100 before input at 150"}));
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].sequence, 5);
  EXPECT_EQ(r.results[0].completedAtMS, 100);
  EXPECT_EQ(r.results[1].completedAtMS, 100);
  EXPECT_EQ(r.status, "unverified");  // no expectations
}

TEST_F(RunnerTest, SequenceReuse) {
  auto text_completed = MustCompileText(Mutated(
      kDelimiterPackage, [](object& p) { p["sequence"].as_object()["reuse"] = "completed"; }));
  struct Case {
    const char* name;
    std::shared_ptr<const Compiled> c;
    std::vector<Event> events;
    bool conflict;
  };
  // Resending the same sequence after a completed exchange conflicts for the unmutated delimiter
  // package but is allowed for the binary package and for reuse "completed". A sequence that is
  // still pending always conflicts.
  std::vector<Case> cases = {
      {"never forbids a completed sequence",
       text_,
       {Tx(0, 1, "#PING|1#"), Rx(1, 2, "#ACK|0|1|x#"), Tx(2, 3, "#PING|1#")},
       true},
      {"completed allows a completed sequence",
       text_completed,
       {Tx(0, 1, "#PING|1#"), Rx(1, 2, "#ACK|0|1|x#"), Tx(2, 3, "#PING|1#")},
       false},
      {"completed allows it for binary too",
       bin_,
       {Tx(0, 1, TempRequest(0)), Rx(1, 2, TempReply(0, 1)), Tx(2, 3, TempRequest(0))},
       false},
      {"a pending sequence stops the runner regardless",
       bin_,
       {Tx(0, 1, TempRequest(0)), Tx(2, 3, TempRequest(0))},
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Report r = ReplayOf(k.c, Fixture(k.events));
    if (!k.conflict) {
      EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);
      EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"success", "pending"}));
      continue;
    }
    EXPECT_EQ(r.status, "runtime_error");
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].severity, "error");
    EXPECT_EQ(r.diagnostics[0].code, "SEQUENCE_CONFLICT");
    EXPECT_EQ(r.diagnostics[0].message, "TX sequence reused while pending or forbidden by package");
    ASSERT_EQ(r.results.size(), 1u);
    // After a conflict, the earlier result is either a finished success or a pending request that
    // the stop made unknown.
    EXPECT_EQ(r.results[0].state, r.results[0].outcome == "success" ? "done" : "unknown");
    if (r.results[0].outcome != "success") {
      // fail leaves the pending request unknown at the current time, through "reset".
      EXPECT_EQ(r.results[0].outcome, "unknown");
      // 2 is the time of the conflicting write.
      EXPECT_EQ(r.results[0].completedAtMS, 2);
    }
  }
}

TEST_F(RunnerTest, ThirtyThirdPendingRequestStops) {
  std::vector<Event> events;
  // Replies never arrive, so all 33 requests would be pending at once.
  for (int i = 0; i < 33; i++) events.push_back(Tx(i, 1 + i, TempRequest(i)));
  Report r = ReplayOf(bin_, Fixture(events));
  EXPECT_EQ(r.status, "runtime_error");
  EXPECT_EQ(Messages(r), std::vector<std::string>{"request/pending budget reached"});
  // Only 32 requests were accepted. The 33rd, at time 32, stopped the run and made every pending
  // result unknown at that time.
  ASSERT_EQ(r.results.size(), 32u);
  for (const Result& x : r.results) {
    EXPECT_EQ(x.outcome, "unknown");
    EXPECT_EQ(x.state, "unknown");
    EXPECT_EQ(x.completedAtMS, 32);
  }
  EXPECT_EQ(r.usage.peakPending, 32);
  EXPECT_EQ(r.usage.events, 33);
}

TEST_F(RunnerTest, ThousandFirstRequestStops) {
  std::vector<Event> events;
  uint64_t record = 1;
  for (int i = 0; i < 1001; i++) {
    // i % 256 repeats sequences, which the binary package allows once the earlier exchange has
    // completed.
    events.push_back(Tx(i, record++, TempRequest(i % 256)));
    if (i < 1000) events.push_back(Rx(i, record++, TempReply(i % 256, 1)));
  }
  Report r = ReplayOf(bin_, Fixture(events));
  EXPECT_EQ(r.status, "runtime_error");
  EXPECT_EQ(Messages(r), std::vector<std::string>{"request/pending budget reached"});
  EXPECT_EQ(r.results.size(), 1000u);
  EXPECT_EQ(r.metrics.size(), 1000u);
  EXPECT_EQ(r.results.back().outcome, "success");
  // Two transitions for each answered request (the write, then the success); the 1001st request
  // adds none.
  EXPECT_EQ(r.usage.transitions, 2000);
}

TEST_F(RunnerTest, FailedGuardLeavesRequestPendingUntilTimeout) {
  // "code" without a literal, so an ACK can carry a code the guard refuses.
  auto c = MustCompileText(Mutated(kDelimiterPackage, [](object& p) {
    // Removes the literal from the second field of the first response, so any code value parses
    // and only the guard can refuse it.
    p["responses"].as_array()[0].as_object()["fields"].as_array()[1].as_object().erase("literal");
  }));
  // The ACK with code 7 fails the guard. The ACK at 1999 passes the guard, but its value "x" is
  // not an integer, so the metric fails. Neither completes the request, and it times out at 2000.
  Report r = ReplayOf(c, Fixture({Tx(0, 1, "#GTEMP|1|2#"), Rx(5, 2, "#ACK|7|1|231#"), Advance(1999),
                                  Rx(1999, 3, "#ACK|0|1|x#"), Advance(2000)}));
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{"response failed command success guard code",
                                      "metric requires strict decimal integer field value",
                                      "sequence 1 reached deadline 2000 before input at 2000"}));
  EXPECT_EQ(Codes(r),
            (std::vector<std::string>{"MALFORMED_FRAME", "MALFORMED_FRAME", "UNKNOWN_TIMEOUT"}));
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{2, 0, 13}}));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "unknown");
  EXPECT_EQ(r.results[0].completedAtMS, 2000);
  EXPECT_TRUE(r.results[0].fields.empty());
  EXPECT_TRUE(r.metrics.empty());
}

TEST_F(RunnerTest, BadChecksumIsReportedOnceAndMatchedAgainstNothing) {
  std::string reply = TempReply(0, 231);
  // Flipping the low bit of the last CRC byte makes the checksum fail.
  reply.back() ^= 1;
  Report r = ReplayOf(bin_, Fixture({Tx(0, 1, TempRequest(0)), Rx(1, 2, reply)}));
  EXPECT_EQ(Codes(r), std::vector<std::string>{"CHECKSUM_MISMATCH"});
  EXPECT_EQ(r.diagnostics[0].message, "frame checksum rejected");
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{2, 0, 9}}));
  // The rejected reply is never matched, so the request stays sent and pending.
  EXPECT_EQ(Outcomes(r), std::vector<std::string>{"pending"});
  EXPECT_EQ(r.results[0].state, "sent");
}

TEST_F(RunnerTest, ObserverStepsAndConnectionReset) {
  Report r = ReplayOf(text_, Fixture({Tx(0, 1, "#PING|1#"), Rx(1, 2, "#ACK|0|1|x#")}));
  EXPECT_EQ(r.observerState, "ready");
  EXPECT_EQ(r.usage.transitions, 3);  // tx 1, success with an observer step 2

  // The reset at 4 raises the generation to 2. The pending PING|2 becomes unknown at 4, the half
  // frame "#PI" is discarded, and the later "NG|3#" starts no frame.
  r = ReplayOf(text_, Fixture({Tx(0, 1, "#PING|1#"), Rx(1, 2, "#ACK|0|1|x#"), Tx(2, 3, "#PING|2#"),
                               Tx(3, 4, "#PI"), testing::Ev("connection_reset", 4, 0, "", 2),
                               testing::Ev("rx_bytes", 5, 5, tw::HexUpper("NG|3#"), 2)}));
  // The reset returns the observer to "cold".
  EXPECT_EQ(r.observerState, "cold");
  EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"success", "unknown"}));
  EXPECT_EQ(r.results[1].state, "unknown");
  EXPECT_EQ(r.results[1].completedAtMS, 4);
  // The half frame was emptied with the streams; the bytes after the reset are not a frame.
  EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);
}

TEST_F(RunnerTest, UnexplainedFramesWarn) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    std::string message;
  };
  // Each case triggers exactly one warning, and that warning does not stop the run.
  std::vector<Case> cases = {
      {"unknown command", {Tx(0, 1, "#RESET|1#")}, "TX frame does not match any declared command"},
      {"sequence out of range", {Tx(0, 1, "#PING|255#")}, "TX sequence outside allowed range"},
      {"argument out of range", {Tx(0, 1, "#GTEMP|1|4#")}, "TX argument outside declared range"},
      {"unknown response", {Rx(0, 1, "#NAK|1#")}, "RX frame does not match a declared response"},
      {"no pending request", {Rx(0, 1, "#ERR|3|9#")}, "response sequence 9 has no pending request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Report r = ReplayOf(text_, Fixture(k.events));
    EXPECT_EQ(Messages(r), std::vector<std::string>{k.message});
    EXPECT_EQ(r.diagnostics[0].severity, "warning");
    // The warning's source covers the whole single record: hex length / 2 bytes.
    EXPECT_EQ(r.diagnostics[0].source,
              (Spans{{1, 0, static_cast<int64_t>(k.events[0].hex.size() / 2)}}));
    // No expectations, and warnings do not make the run fail.
    EXPECT_EQ(r.status, "unverified");
  }
}

TEST_F(RunnerTest, StoppingFaults) {
  // maxFrame is lowered to 100 so that a short header can declare too much.
  auto small = MustCompileText(
      Mutated(kBinaryPackage, [](object& p) { p["framing"].as_object()["maxFrame"] = 100; }));
  struct Case {
    const char* name;
    std::shared_ptr<const Compiled> c;
    std::vector<Event> events;
    std::string code, message;
  };
  // A '#' followed by 70 bytes with no terminator grows past maxFrame. In the binary case, the
  // fifth byte, 0xC8 (200), declares a length beyond the 100-byte limit before any payload
  // arrives.
  std::vector<Case> cases = {
      {"delimited frame over maxFrame",
       text_,
       {Tx(0, 1, "#" + std::string(70, 'x'))},
       "LIMIT_EXCEEDED",
       "unterminated/oversized frame exceeds maxFrame"},
      {"declared length over maxFrame",
       small,
       {Tx(0, 1, std::string("\xA5\x5A\x00\x01\xC8", 5))},
       "LIMIT_EXCEEDED",
       "declared binary frame length exceeds maxFrame"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Report r = ReplayOf(k.c, Fixture(k.events));
    EXPECT_EQ(r.status, "runtime_error");
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].code, k.code);
    EXPECT_EQ(r.diagnostics[0].message, k.message);
    // Stopping runtime faults carry no path, unlike fixture errors, which point at /events.
    EXPECT_EQ(r.diagnostics[0].path, "");
  }
}

}  // namespace
}  // namespace tw::protocol
