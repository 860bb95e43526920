// The live observer: per-call checks and accounting, gaps, sequence allocation and retention.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "incremental_helpers.h"

namespace tw::protocol {
namespace {

using testing::BinaryWithSequence;
using testing::Codes;
using testing::kBinaryPackage;
using testing::kDelimiterPackage;
using testing::Live;
using testing::Messages;
using testing::MustCompileText;
using testing::Outcomes;
using testing::TempReply;
using testing::TempRequest;

class IncrementalTest : public ::testing::Test {
 protected:
  std::shared_ptr<const Compiled> bin_ = MustCompileText(kBinaryPackage);
  std::shared_ptr<const Compiled> text_ = MustCompileText(kDelimiterPackage);
};

TEST_F(IncrementalTest, NewNeedsPackageAndGeneration) {
  EXPECT_EQ(NewIncremental(nullptr, 1).message(),
            "compiled package and nonzero generation required");
  EXPECT_EQ(NewIncremental(bin_, 0).message(), "compiled package and nonzero generation required");
  Live live(text_);
  Report r = live.Snap();
  EXPECT_EQ(r.status, "observing");
  EXPECT_EQ(r.oracle, "none");
  EXPECT_EQ(r.engineVersion, "0.1.0");
  EXPECT_EQ(r.packageHash, text_->hash);
  EXPECT_EQ(r.observerState, "cold");
  EXPECT_TRUE(live.inc->Observing());
}

TEST_F(IncrementalTest, RefusedFeedsChangeNothing) {
  Live live(bin_);
  ASSERT_TRUE(live.inc->Feed(live.token, 5, Live::kGeneration, 10, true, "x").ok());
  struct Case {
    const char* name;
    int64_t at;
    uint64_t generation, record;
    size_t size;
    const char* error;
  } cases[] = {
      {"same record", 5, Live::kGeneration, 10, 1,
       "byte event exceeds4096 bytes or record ID is not increasing"},
      {"record 0", 5, Live::kGeneration, 0, 1,
       "byte event exceeds4096 bytes or record ID is not increasing"},
      {"4097 bytes", 5, Live::kGeneration, 11, 4097,
       "byte event exceeds4096 bytes or record ID is not increasing"},
      {"other generation", 5, Live::kGeneration + 1, 11, 1, "stale generation"},
      {"backwards", 4, Live::kGeneration, 11, 1, "backwards or overflowing observation time"},
      {"overflowing", kMaxObservationTime + 1, Live::kGeneration, 11, 1,
       "backwards or overflowing observation time"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        live.inc->Feed(live.token, c.at, c.generation, c.record, false, std::string(c.size, 'a'))
            .message(),
        c.error)
        << c.name;
  }
  EXPECT_EQ(live.inc->Advance(live.token, 4).message(),
            "backwards or overflowing observation time");
  Report r = live.Snap();
  EXPECT_EQ(r.usage.events, 1);
  EXPECT_EQ(r.usage.inputBytes, 1);
  // The refused calls consumed nothing: record 11 is still free, and larger identifiers may
  // skip numbers.
  EXPECT_TRUE(live.inc->Feed(live.token, 5, Live::kGeneration, 11, false, "y").ok());
  EXPECT_TRUE(
      live.inc->Feed(live.token, kMaxObservationTime, Live::kGeneration, 500, false, "z").ok());
  EXPECT_TRUE(live.inc->Observing());
}

TEST_F(IncrementalTest, CancelledTokenIsRefused) {
  Live live(bin_);
  CancelSource src = WithCancel(CancelToken());
  src.cancel();
  EXPECT_EQ(live.inc->Feed(src.token, 0, Live::kGeneration, 1, true, "x").message(),
            "context canceled");
  EXPECT_EQ(live.inc->Advance(src.token, 0).message(), "context canceled");
  EXPECT_TRUE(live.inc->Observing());
}

TEST_F(IncrementalTest, GapPausesForGoodAndClosesPendingAsUnknown) {
  Live live(text_);
  ASSERT_TRUE(live.Tx(1, "#PING|1#").ok());
  ASSERT_TRUE(live.Rx(2, "#ACK|0|1|x#").ok());
  ASSERT_TRUE(live.Tx(3, "#GTEMP|2|1#").ok());
  ASSERT_TRUE(live.Tx(4, "#PING|3").ok());  // half a frame
  EXPECT_EQ(live.Snap().observerState, "ready");
  live.inc->Gap(7, "queue dropped");
  EXPECT_FALSE(live.inc->Observing());
  Report r = live.Snap();
  EXPECT_EQ(r.status, "paused");
  EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"success", "unknown"}));
  EXPECT_EQ(r.results[1].state, "unknown");
  EXPECT_EQ(r.results[1].completedAtMS, 7);
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"OBSERVATION_GAP"}));
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"queue dropped"}));
  EXPECT_TRUE(r.diagnostics[0].source.empty());
  EXPECT_EQ(r.observerState, "cold");
  EXPECT_EQ(live.Tx(8, "#PING|4#").message(), "observer stopped; explicit reset required");
  EXPECT_EQ(live.inc->Advance(live.token, 8).message(),
            "observer stopped; explicit reset required");
  EXPECT_EQ(live.Begin(8).message(), "observer stopped; explicit reset required");
  EXPECT_EQ(live.inc->Command("PING", true, 0, {}, false).error.message(),
            "observer is paused or failed; explicitly reset before preview/preparation");
  // A second gap only adds its warning.
  live.inc->Gap(9, "disabled");
  r = live.Snap();
  EXPECT_EQ(r.status, "paused");
  EXPECT_EQ(Messages(r), (std::vector<std::string>{"queue dropped", "disabled"}));
}

TEST_F(IncrementalTest, RunnerFailureStopsFeedAndSurvivesGap) {
  Live live(text_);  // reuse "never"
  ASSERT_TRUE(live.Tx(1, "#PING|1#").ok());
  ASSERT_TRUE(live.Rx(2, "#ACK|0|1|x#").ok());
  EXPECT_EQ(live.Tx(3, "#PING|1#").message(), "observation budget/state failure");
  EXPECT_FALSE(live.inc->Observing());
  live.inc->Gap(4, "stopped");
  Report r = live.Snap();
  EXPECT_EQ(r.status, "runtime_error");
  EXPECT_EQ(Codes(r), (std::vector<std::string>{"SEQUENCE_CONFLICT", "OBSERVATION_GAP"}));
}

TEST_F(IncrementalTest, DeadlinesExpireOnAdvance) {
  Live live(bin_);  // TEMP times out after 100 ms
  ASSERT_TRUE(live.Tx(0, TempRequest(1)).ok());
  ASSERT_TRUE(live.inc->Advance(live.token, 99).ok());
  EXPECT_EQ(Outcomes(live.Snap()), (std::vector<std::string>{"pending"}));
  ASSERT_TRUE(live.inc->Advance(live.token, 100).ok());
  Report r = live.Snap();
  EXPECT_EQ(Outcomes(r), (std::vector<std::string>{"unknown"}));
  EXPECT_EQ(Messages(r),
            (std::vector<std::string>{"sequence 1 reached deadline 100 before input at 100"}));
}

TEST_F(IncrementalTest, SnapshotUsageIsCumulative) {
  Live live(bin_);
  ASSERT_TRUE(live.Tx(0, TempRequest(1)).ok());
  ASSERT_TRUE(live.Rx(1, TempReply(1, 231)).ok());
  ASSERT_TRUE(live.Tx(2, TempRequest(2)).ok());
  Report r = live.Snap();
  EXPECT_EQ(r.usage.inputBytes, 7 + 9 + 7);
  EXPECT_EQ(r.usage.events, 3);
  EXPECT_EQ(r.usage.transitions, 3);
  EXPECT_EQ(r.usage.peakPending, 1);
  EXPECT_EQ(r.usage.peakBuffer, 9);
  EXPECT_GT(r.usage.outputBytes, 0);
  ASSERT_EQ(r.metrics.size(), 1u);
  EXPECT_EQ(r.metrics[0].value, 231 * 0.1);
  // Snapshots are copies.
  r.results.clear();
  EXPECT_EQ(live.Snap().results.size(), 2u);
}

// --- Command and sequence allocation.

TEST_F(IncrementalTest, NeverPolicyExhaustsRangeOneToThree) {
  Live live(BinaryWithSequence(1, 3, "never"));
  for (int want = 1; want <= 3; want++) {
    CommandFrame f = live.inc->Command("TEMP", true, 0, {}, true);
    ASSERT_TRUE(f.error.ok()) << f.error.message();
    EXPECT_EQ(f.sequence, want);
    EXPECT_EQ(f.frame, TempRequest(want));
    live.Write(want * 10, f.frame);
    ASSERT_TRUE(live.Rx(want * 10 + 1, TempReply(want, 1)).ok());
  }
  const char* exhausted =
      "sequence range exhausted; abandon-prepared values remain reserved until reset; never "
      "policy does not wrap";
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).error.message(), exhausted);
  EXPECT_EQ(live.inc->Command("TEMP", false, 1, {}, false).error.message(),
            "manual sequence outside range or already observed/pending/prepared");
}

TEST_F(IncrementalTest, CompletedPolicyReoffersOnlyConfirmedSequences) {
  Live live(BinaryWithSequence(1, 3, "completed"));
  for (int s = 1; s <= 3; s++) {
    CommandFrame f = live.inc->Command("TEMP", true, 0, {}, true);
    ASSERT_EQ(f.sequence, s) << f.error.message();
    live.Write(s * 20, f.frame);
    if (s == 1) {
      ASSERT_TRUE(live.Rx(30, TempReply(1, 5)).ok());  // 1 succeeds
    }
  }
  ASSERT_TRUE(live.inc->Advance(live.token, 140).ok());  // 2 times out; 3 is still pending
  EXPECT_EQ(Outcomes(live.Snap()), (std::vector<std::string>{"success", "unknown", "pending"}));

  const char* refused = "manual sequence outside range or already observed/pending/prepared";
  for (int64_t seq : {0, 2, 3, 4}) {
    CommandFrame f = live.inc->Command("TEMP", false, seq, {}, false);
    EXPECT_EQ(f.error.message(), refused) << seq;
    EXPECT_EQ(f.sequence, seq);
    EXPECT_TRUE(f.frame.empty());
  }
  // Previews reserve nothing: the same sequence twice, wrapped round to 1.
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).sequence, 1);
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).sequence, 1);
  // Prepared, 1 is held for its frame: neither automatic nor manual choice gets it.
  CommandFrame one = live.inc->Command("TEMP", false, 1, {}, true);
  ASSERT_TRUE(one.error.ok());
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).error.message(),
            "sequence range exhausted; abandon-prepared values remain reserved until reset; "
            "never policy does not wrap");
  EXPECT_EQ(live.inc->Command("TEMP", false, 1, {}, false).error.message(), refused);
  // Its TX frame releases the reservation; once confirmed again it is offered again.
  live.Write(150, one.frame);
  EXPECT_EQ(live.inc->Command("TEMP", false, 1, {}, false).error.message(), refused);  // pending
  ASSERT_TRUE(live.Rx(151, TempReply(1, 6)).ok());
  CommandFrame again = live.inc->Command("TEMP", true, 0, {}, false);
  EXPECT_TRUE(again.error.ok());
  EXPECT_EQ(again.sequence, 1);
}

TEST_F(IncrementalTest, FailedPreparationReservesNothing) {
  Live live(bin_);
  // The validator sees the frame and sequence under the lock; its error aborts the commit.
  std::string seen;
  int64_t seen_seq = -1;
  CommandFrame f = live.inc->Command("TEMP", true, 0, {}, true,
                                     [&](std::string_view frame, int64_t seq) -> Status {
                                       seen = frame;
                                       seen_seq = seq;
                                       return Error("preview is stale");
                                     });
  EXPECT_EQ(f.error.message(), "preview is stale");
  EXPECT_EQ(f.sequence, 0);
  EXPECT_TRUE(f.frame.empty());
  EXPECT_EQ(seen, TempRequest(0));
  EXPECT_EQ(seen_seq, 0);
  // A preview never calls the validator.
  bool called = false;
  f = live.inc->Command("TEMP", true, 0, {}, false, [&](std::string_view, int64_t) -> Status {
    called = true;
    return Status::Ok();
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(f.sequence, 0);
  // Encoder diagnostics come back without an error and without a frame.
  f = live.inc->Command("NOPE", true, 0, {}, true);
  EXPECT_TRUE(f.error.ok());
  EXPECT_TRUE(f.frame.empty());
  ASSERT_EQ(f.diagnostics.size(), 1u);
  // Still 0: nothing was reserved by any of the above.
  f = live.inc->Command("TEMP", true, 0, {}, true);
  EXPECT_EQ(f.sequence, 0);
  EXPECT_EQ(f.frame, TempRequest(0));
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).sequence, 1);
}

TEST_F(IncrementalTest, PartialTxFrameBlocksPreparation) {
  Live live(bin_);
  std::string req = TempRequest(9);
  ASSERT_TRUE(live.Tx(0, req.substr(0, 3)).ok());
  const char* partial = "partial observed TX frame; finish or reset before preparing";
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).error.message(), partial);
  EXPECT_EQ(live.inc->Command("TEMP", false, 20, {}, true).error.message(), partial);
  ASSERT_TRUE(live.Tx(1, req.substr(3)).ok());
  EXPECT_TRUE(live.inc->Command("TEMP", true, 0, {}, true).error.ok());
  // A lone header byte kept while hunting counts as buffered too.
  ASSERT_TRUE(live.Tx(2, "\xA5").ok());
  EXPECT_EQ(live.inc->Command("TEMP", true, 0, {}, false).error.message(), partial);
}

// --- Retention.

TEST_F(IncrementalTest, RetentionKeepsNewestResultsAndPendingOnes) {
  // Evicted entries leave the runner's report in batches: 350 stays below a batch, 700 does
  // not; the results must be the same either way.
  for (int n : {350, 700}) {
    SCOPED_TRACE(n);
    Live live(bin_);
    // One request stays pending while n others complete (time stands still: no deadline).
    ASSERT_TRUE(live.Tx(0, TempRequest(255)).ok());
    for (int i = 0; i < n; i++) {
      ASSERT_TRUE(live.Tx(0, TempRequest(i % 255)).ok());
      ASSERT_TRUE(live.Rx(0, TempReply(i % 255, static_cast<int16_t>(i))).ok());
    }
    Report r = live.Snap();
    // The newest ones make up the rest of the 200.
    ASSERT_EQ(r.results.size(), 200u);
    EXPECT_EQ(r.evictedResults, static_cast<uint64_t>(n + 1 - 200));
    EXPECT_EQ(r.results[0].sequence, 255);
    EXPECT_EQ(r.results[0].outcome, "pending");
    EXPECT_EQ(r.results[1].sequence, (n - 199) % 255);
    EXPECT_EQ(r.metrics.size(), 300u);
    EXPECT_EQ(r.evictedMetrics, static_cast<uint64_t>(n - 300));
    EXPECT_EQ(r.metrics[0].value, (n - 300) * 0.1);
    EXPECT_EQ(r.usage.events, 1 + 2 * n);
    EXPECT_EQ(r.usage.inputBytes, 7 * (n + 1) + 9 * n);
    // The pending request's result was kept in place: its response still lands on it.
    ASSERT_TRUE(live.Rx(1, TempReply(255, 7)).ok());
    r = live.Snap();
    EXPECT_EQ(r.results[0].sequence, 255);
    EXPECT_EQ(r.results[0].outcome, "success");
    EXPECT_EQ(r.results[0].completedAtMS, 1);
    EXPECT_EQ(r.results.size(), 200u);
    EXPECT_EQ(r.evictedResults, static_cast<uint64_t>(n + 1 - 200));
    EXPECT_EQ(r.results.back().sequence, (n - 1) % 255);
    EXPECT_EQ(r.results.back().outcome, "success");
    // Then it is the oldest completed one and the next result evicts it.
    ASSERT_TRUE(live.Tx(2, TempRequest(255)).ok());
    r = live.Snap();
    EXPECT_EQ(r.results.size(), 200u);
    EXPECT_EQ(r.results[0].sequence, (n - 199) % 255);
    EXPECT_EQ(r.results.back().sequence, 255);
    EXPECT_EQ(r.results.back().outcome, "pending");
  }
}

TEST_F(IncrementalTest, TwoHundredFiftyCompletedRequestsKeepTwoHundred) {
  Live live(bin_);
  for (int i = 0; i < 250; i++) {
    ASSERT_TRUE(live.Tx(i, TempRequest(i)).ok());
    ASSERT_TRUE(live.Rx(i, TempReply(i, 1)).ok());
  }
  Report r = live.Snap();
  EXPECT_EQ(r.results.size(), 200u);
  EXPECT_EQ(r.evictedResults, 50u);
  EXPECT_EQ(r.results[0].sequence, 50);
  EXPECT_NE(ReportJson(r).find("\"evictedResults\":50"), std::string::npos);
}

TEST_F(IncrementalTest, RetentionKeepsNewestDiagnostics) {
  Live live(bin_);
  for (int i = 0; i < 150; i++)
    ASSERT_TRUE(live.Rx(i, TempReply(i % 200, 1)).ok());  // no pending request
  Report r = live.Snap();
  EXPECT_EQ(r.diagnostics.size(), 100u);
  EXPECT_EQ(r.evictedDiagnostics, 50u);
  EXPECT_EQ(r.diagnostics[0].message, "response sequence 50 has no pending request");
  EXPECT_TRUE(live.inc->Observing());
}

// Retention hands the containers of evicted evidence back to the runner for reuse: every kept
// result and measurement must still carry exactly its own spans and field texts, whether its
// reply came in one record or three and whether the reused container held more or fewer.
TEST_F(IncrementalTest, RecycledEvidenceCarriesOnlyItsOwnSpansAndFields) {
  struct Expected {
    std::vector<Span> request, response;
    int16_t tenths;
  };
  Live live(bin_);
  std::vector<Expected> want;
  for (int i = 0; i < 900; i++) {
    Expected e;
    e.tenths = static_cast<int16_t>(i * 7 - 3000);
    ASSERT_TRUE(live.Tx(i, TempRequest(i % 256)).ok());
    e.request = {{live.record, 0, 7}};
    std::string reply = TempReply(i % 256, e.tenths);
    if (i % 3 == 0) {
      for (auto [from, to] : {std::pair{0, 2}, {2, 5}, {5, 9}}) {
        ASSERT_TRUE(live.Rx(i, reply.substr(from, to - from)).ok());
        e.response.push_back({live.record, 0, to - from});
      }
    } else {
      ASSERT_TRUE(live.Rx(i, reply).ok());
      e.response = {{live.record, 0, 9}};
    }
    want.push_back(e);
  }
  Report r = live.Snap();
  ASSERT_EQ(r.results.size(), 200u);
  for (size_t k = 0; k < r.results.size(); k++) {
    const Expected& e = want[700 + k];
    SCOPED_TRACE(700 + k);
    EXPECT_EQ(r.results[k].requestSource, e.request);
    EXPECT_EQ(r.results[k].responseSource, e.response);
    std::map<std::string, std::string> fields = {{"cmd", "129"},
                                                 {"seq", std::to_string((700 + k) % 256)},
                                                 {"value", std::to_string(e.tenths)}};
    EXPECT_EQ(r.results[k].fields, fields);
  }
  ASSERT_EQ(r.metrics.size(), 300u);
  for (size_t k = 0; k < r.metrics.size(); k++) {
    SCOPED_TRACE(600 + k);
    EXPECT_EQ(r.metrics[k].source, want[600 + k].response);
    EXPECT_DOUBLE_EQ(r.metrics[k].value, want[600 + k].tenths * 0.1);
  }
}

// A text package whose success reply carries 60 more tokens, so a few hundred results outgrow
// the 512 KiB evidence budget long before the count of 200 is reached.
TEST_F(IncrementalTest, RetentionKeepsEvidenceWithinByteBudget) {
  auto c = MustCompileText(testing::Mutated(kDelimiterPackage, [](boost::json::object& p) {
    p["framing"].as_object()["maxFrame"] = 16384;
    auto& fields = p["responses"].as_array()[0].as_object()["fields"].as_array();
    for (int t = 4; t < 64; t++) {
      boost::json::object f;
      f["name"] = std::string("f").append(std::to_string(t));
      f["kind"] = "text";
      f["token"] = t;
      fields.push_back(f);
    }
  }));
  ASSERT_TRUE(c);
  std::string extra;
  for (int t = 4; t < 64; t++) extra.append(1, '|').append(60, static_cast<char>('a' + t % 26));
  Live live(c);
  for (int seq = 1; seq <= 150; seq++) {
    std::string n = std::to_string(seq);
    std::string ping = "#PING|";
    ping.append(n).append(1, '#');
    std::string ack = "#ACK|0|";
    ack.append(n).append("|v").append(extra).append(1, '#');
    ASSERT_TRUE(live.Tx(seq, ping).ok());
    ASSERT_TRUE(live.Rx(seq, ack).ok());
  }
  Report r = live.Snap();
  EXPECT_EQ(r.status, "observing");
  EXPECT_LE(r.usage.outputBytes, kRetainedBytes);
  EXPECT_GT(r.evictedResults, 0u);
  EXPECT_EQ(r.results.size() + r.evictedResults, 150u);
  EXPECT_EQ(r.results.back().sequence, 150);
  EXPECT_EQ(Outcomes(r).back(), "success");
  // The snapshot's usage holds the larger running totals: a few more digits.
  EXPECT_LE(ReportJson(r).size(), static_cast<size_t>(kRetainedBytes) + 64);
}

// The observer task feeds while readers take snapshots and the command feature previews and
// prepares: every call is serialised by the instance (the sanitizer build checks for races),
// and each reader sees a consistent report.
TEST_F(IncrementalTest, ReadersAndCommandsRunBesideTheFeeder) {
  Live live(bin_);
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < 2000; i++) {
      int seq = i % 200;  // 200..255 are left to the command feature
      live.Write(i, TempRequest(seq));
      EXPECT_TRUE(live.Rx(i, TempReply(seq, 1)).ok());
    }
    done = true;
  });
  int prepared = 0;
  while (!done) {
    Report r = live.inc->Snapshot();
    EXPECT_LE(r.results.size(), kRetainedResults);
    EXPECT_EQ(r.status, "observing");
    EXPECT_TRUE(live.inc->Observing());
    if (prepared < 50) {
      CommandFrame f = live.inc->Command("TEMP", false, 200 + prepared, {}, true);
      // Refused only while the feeder is half-way through a TX record: never here, as every
      // record is a whole frame.
      EXPECT_TRUE(f.error.ok()) << f.error.message();
      prepared++;
    }
  }
  feeder.join();
  Report r = live.inc->Snapshot();
  EXPECT_EQ(r.results.size(), kRetainedResults);
  EXPECT_EQ(r.evictedResults, 1800u);
  EXPECT_EQ(r.usage.events, 4000);
  EXPECT_TRUE(r.diagnostics.empty());
  // Prepared sequences stay reserved: none was observed.
  for (int k = 0; k < prepared; k++)
    EXPECT_FALSE(live.inc->Command("TEMP", false, 200 + k, {}, false).error.ok());
}

}  // namespace
}  // namespace tw::protocol
