// The write-correlation window: early responses held while a host write is open and committed
// only for a complete write and a request the write proved fresh.
#include <gtest/gtest.h>

#include "incremental_helpers.h"

namespace tw::protocol {
namespace {

using testing::Codes;
using testing::kBinaryPackage;
using testing::Live;
using testing::Messages;
using testing::MustCompileText;
using testing::Outcomes;
using testing::TempReply;
using testing::TempRequest;

using Spans = std::vector<Span>;
using Strings = std::vector<std::string>;

class WriteWindowTest : public ::testing::Test {
 protected:
  // Window opened at 10 with frontier 5; the device's answer for sequence 7 (record 6) is
  // recorded before the request's TX record (7). TEMP times out after 100 ms.
  void EarlyResponse(Live& live) {
    live.record = 5;
    ASSERT_TRUE(live.Begin(10).ok());
    ASSERT_TRUE(live.Rx(11, TempReply(7, 231)).ok());
    ASSERT_TRUE(live.Tx(11, TempRequest(7)).ok());
  }

  std::shared_ptr<const Compiled> bin_ = MustCompileText(kBinaryPackage);
};

TEST_F(WriteWindowTest, EarlyResponseOfCompleteWriteIsCommitted) {
  // The window may last exactly 1000 ms.
  for (int64_t end : {12, 1010}) {
    Live live(bin_);
    EarlyResponse(live);
    ASSERT_TRUE(live.End(end, true).ok());
    Report r = live.Snap();
    ASSERT_EQ(r.results.size(), 1u);
    const Result& x = r.results[0];
    EXPECT_EQ(x.startedAtMS, 10);  // back-dated to the start of the write
    EXPECT_EQ(x.completedAtMS, 11);
    EXPECT_EQ(x.outcome, "success");
    EXPECT_EQ(x.state, "done");
    EXPECT_EQ(x.requestSource, (Spans{{7, 0, 7}}));
    EXPECT_EQ(x.responseSource, (Spans{{6, 0, 9}}));
    EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);
    ASSERT_EQ(r.metrics.size(), 1u);
    EXPECT_EQ(r.metrics[0].value, 231 * 0.1);
    EXPECT_EQ(r.metrics[0].atMS, 11);
  }
}

TEST_F(WriteWindowTest, IncompleteWriteDiscardsEarlyResponse) {
  Live live(bin_);
  EarlyResponse(live);
  ASSERT_TRUE(live.End(12, false).ok());
  Report r = live.Snap();
  EXPECT_EQ(Codes(r), (Strings{"WRITE_OBSERVATION_ABORTED", "UNMATCHED_RESPONSE"}));
  EXPECT_EQ(
      Messages(r),
      (Strings{"native Write incomplete or canceled; early responses are not success evidence",
               "uncommitted Write response discarded"}));
  EXPECT_EQ(r.diagnostics[1].source, (Spans{{6, 0, 9}}));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "unknown");
  EXPECT_EQ(r.results[0].state, "unknown");  // through "reset"
  EXPECT_EQ(r.results[0].completedAtMS, 12);
  EXPECT_TRUE(r.metrics.empty());
  // Sequence 7 stays unconfirmed: the package allows reuse only after success or error.
  EXPECT_EQ(live.inc->Command("TEMP", false, 7, {}, false).error.message(),
            "manual sequence outside range or already observed/pending/prepared");
}

TEST_F(WriteWindowTest, WindowOlderThanOneSecondIsAbandoned) {
  Live live(bin_);
  EarlyResponse(live);
  ASSERT_TRUE(live.End(1011, true).ok());
  Report r = live.Snap();
  EXPECT_EQ(Codes(r), (Strings{"WRITE_OBSERVATION_ABORTED", "UNMATCHED_RESPONSE"}));
  EXPECT_EQ(Messages(r),
            (Strings{"native Write correlation window exceeded1000ms; no fast response committed",
                     "uncommitted Write response discarded"}));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "unknown");
  EXPECT_EQ(r.results[0].completedAtMS, 1011);
}

TEST_F(WriteWindowTest, FeedAbandonsWindowOlderThanOneSecond) {
  Live live(bin_);
  live.record = 5;
  ASSERT_TRUE(live.Begin(10).ok());
  ASSERT_TRUE(live.Tx(10, TempRequest(7)).ok());
  // The request is protected from timing out while the window is open...
  ASSERT_TRUE(live.inc->Advance(live.token, 500).ok());
  EXPECT_EQ(Outcomes(live.Snap()), (Strings{"pending"}));
  // ...until the window is abandoned: then its deadline (110) has long passed.
  ASSERT_TRUE(live.Rx(1011, TempReply(7, 1)).ok());
  ASSERT_TRUE(live.End(1012, true).ok());
  Report r = live.Snap();
  EXPECT_EQ(Messages(r),
            (Strings{"native Write correlation window exceeded1000ms; no fast response committed",
                     "sequence 7 reached deadline 110 before input at 1011",
                     "response sequence 7 has no pending request"}));
  EXPECT_EQ(Outcomes(r), (Strings{"unknown"}));
  EXPECT_EQ(r.results[0].completedAtMS, 110);
}

TEST_F(WriteWindowTest, ResponseReachingBelowFrontierIsNeverHeld) {
  Live live(bin_);
  std::string reply = TempReply(7, 5);
  live.record = 4;
  ASSERT_TRUE(live.Rx(10, reply.substr(0, 4)).ok());  // record 5
  ASSERT_TRUE(live.Begin(10).ok());                   // frontier 5
  ASSERT_TRUE(live.Rx(11, reply.substr(4)).ok());     // record 6 completes the frame
  ASSERT_TRUE(live.Tx(11, TempRequest(7)).ok());
  ASSERT_TRUE(live.End(12, true).ok());
  Report r = live.Snap();
  EXPECT_EQ(Messages(r), (Strings{"response sequence 7 has no pending request"}));
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{5, 0, 4}, {6, 0, 5}}));
  EXPECT_EQ(Outcomes(r), (Strings{"pending"}));
  // The request was fresh, so its deadline counts from the start of the write.
  ASSERT_TRUE(live.inc->Advance(live.token, 110).ok());
  r = live.Snap();
  EXPECT_EQ(Outcomes(r), (Strings{"unknown"}));
  EXPECT_EQ(r.results[0].completedAtMS, 110);
}

TEST_F(WriteWindowTest, ThirtyThirdHeldFrameAbandonsWindow) {
  Live live(bin_);
  ASSERT_TRUE(live.Begin(10).ok());
  for (int seq = 1; seq <= 33; seq++) ASSERT_TRUE(live.Rx(11, TempReply(seq, 1)).ok());
  Report r = live.Snap();
  ASSERT_EQ(r.diagnostics.size(), 34u);
  EXPECT_EQ(r.diagnostics[0].code, "WRITE_OBSERVATION_ABORTED");
  EXPECT_EQ(r.diagnostics[0].message, "native Write response buffer exceeded32frames/16KiB");
  for (int i = 1; i <= 32; i++) {
    EXPECT_EQ(r.diagnostics[i].message, "uncommitted Write response discarded");
    EXPECT_EQ(r.diagnostics[i].source, (Spans{{static_cast<uint64_t>(i), 0, 9}}));
  }
  EXPECT_EQ(r.diagnostics[33].message, "response sequence 33 has no pending request");
  // The abandoned window holds nothing more and adds no warning at its end.
  ASSERT_TRUE(live.Rx(12, TempReply(34, 1)).ok());
  ASSERT_TRUE(live.End(13, true).ok());
  r = live.Snap();
  ASSERT_EQ(r.diagnostics.size(), 35u);
  EXPECT_EQ(r.diagnostics[34].message, "response sequence 34 has no pending request");
}

TEST_F(WriteWindowTest, RequestWithReusedSequenceIsNotEligible) {
  Live live(bin_);  // reuse "completed"
  ASSERT_TRUE(live.Tx(0, TempRequest(7)).ok());
  ASSERT_TRUE(live.Rx(1, TempReply(7, 1)).ok());
  ASSERT_TRUE(live.Begin(10).ok());
  ASSERT_TRUE(live.Tx(11, TempRequest(7)).ok());   // not fresh: sequence 7 was used before
  ASSERT_TRUE(live.Rx(12, TempReply(7, 2)).ok());  // held: the window created the request
  ASSERT_TRUE(live.End(13, true).ok());
  Report r = live.Snap();
  EXPECT_EQ(Messages(r),
            (Strings{"early response does not belong to a fresh request proven by this Write"}));
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{4, 0, 9}}));
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[1].startedAtMS, 11);  // not back-dated
  EXPECT_EQ(r.results[1].outcome, "pending");
  ASSERT_TRUE(live.inc->Advance(live.token, 111).ok());
  r = live.Snap();
  EXPECT_EQ(r.results[1].outcome, "unknown");
  EXPECT_EQ(r.diagnostics.back().message, "sequence 7 reached deadline 111 before input at 111");
}

TEST_F(WriteWindowTest, EarlyResponseAtOrAfterDeadlineTimesOut) {
  Live live(bin_);
  ASSERT_TRUE(live.Begin(10).ok());
  ASSERT_TRUE(live.Tx(10, TempRequest(7)).ok());    // deadline 110
  ASSERT_TRUE(live.Rx(110, TempReply(7, 1)).ok());  // held: still inside the window
  ASSERT_TRUE(live.End(160, true).ok());
  Report r = live.Snap();
  EXPECT_EQ(Codes(r), (Strings{"UNKNOWN_TIMEOUT", "UNMATCHED_RESPONSE"}));
  EXPECT_EQ(Messages(r), (Strings{"sequence 7 reached deadline before early response",
                                  "early response arrived at/after request deadline"}));
  EXPECT_EQ(r.diagnostics[0].source, (Spans{{1, 0, 7}}));
  EXPECT_EQ(r.diagnostics[1].source, (Spans{{2, 0, 9}}));
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].outcome, "unknown");
  EXPECT_EQ(r.results[0].completedAtMS, 110);
  EXPECT_TRUE(r.metrics.empty());
}

TEST_F(WriteWindowTest, CallOrderErrors) {
  Live live(bin_);
  ASSERT_TRUE(live.Tx(0, "x").ok());  // record 1
  EXPECT_EQ(live.End(1, true).message(), "no active write observation");
  EXPECT_EQ(live.inc->BeginWrite(live.token, 1, Live::kGeneration, 0).message(),
            "stale write generation/frontier");
  EXPECT_EQ(live.inc->BeginWrite(live.token, 1, Live::kGeneration + 1, 1).message(),
            "stale write generation/frontier");
  EXPECT_EQ(live.inc->BeginWrite(live.token, -1, Live::kGeneration, 1).message(),
            "backwards or overflowing observation time");
  ASSERT_TRUE(live.Begin(1).ok());
  EXPECT_EQ(live.Begin(1).message(), "write observation already active");
  EXPECT_EQ(live.inc->EndWrite(live.token, 1, Live::kGeneration + 1, true).message(),
            "stale write generation");
  EXPECT_TRUE(live.Snap().diagnostics.empty());
  // A rejected end abandons the window but leaves it installed.
  EXPECT_EQ(live.End(0, true).message(), "backwards or overflowing observation time");
  Report r = live.Snap();
  EXPECT_EQ(
      Messages(r),
      (Strings{"native Write completion observation rejected; no early response can commit"}));
  EXPECT_EQ(live.Begin(2).message(), "write observation already active");
  ASSERT_TRUE(live.End(2, true).ok());
  ASSERT_TRUE(live.Begin(3).ok());
  // A gap removes a window without further warnings.
  live.inc->Gap(4, "gone");
  EXPECT_EQ(Messages(live.Snap()).back(), "gone");
  EXPECT_EQ(live.End(5, true).message(), "no active write observation");
}

TEST_F(WriteWindowTest, EndWriteReleasesPreparedSequence) {
  Live live(bin_);
  CommandFrame f = live.inc->Command("TEMP", false, 5, {}, true);
  ASSERT_TRUE(f.error.ok());
  ASSERT_TRUE(live.Begin(0).ok());
  ASSERT_TRUE(live.Tx(0, f.frame).ok());
  ASSERT_TRUE(live.Rx(1, TempReply(5, 1)).ok());
  ASSERT_TRUE(live.End(2, true).ok());
  EXPECT_EQ(Outcomes(live.Snap()), (Strings{"success"}));
  // Released by the observed frame and confirmed by its response: 5 may be used again.
  EXPECT_TRUE(live.inc->Command("TEMP", false, 5, {}, false).error.ok());
}

}  // namespace
}  // namespace tw::protocol
