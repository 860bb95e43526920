// Protocol loops: bounds, completion, stopping during a write, the job slot they occupy, and a
// 100-write loop whose every request the simulated binary device answers.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol_fixture.h"

namespace tw::core::testing {
namespace {

// Final loop message when a stop lands after a committed write; the stop tests accept it as one of
// two texts because the stop can race with the next write.
constexpr char kStoppedAfterWrite[] =
    "Future writes canceled; last committed write outcome is retained";

// Loop tests that need to wait for a loop to reach its final state.
class ProtocolLoopTest : public ProtocolTest {
 protected:
  // Polls loop state until the status leaves the two transient values; the 120 s bound covers the
  // 100-write run at 50 ms on a loaded machine, and a timeout prints the last status seen.
  core::ProtocolLoopState waitFinal(const std::string& id) {
    core::ProtocolLoopState st;
    EXPECT_TRUE(Eventually(
        [&] {
          st = loopState(id);
          // "stopping" is transient too: it is reported while a stop waits on a write still inside
          // the transport.
          return st.Status != "running" && st.Status != "stopping";
        },
        120s))
        << st.Status;
    return st;
  }
};

TEST_F(ProtocolLoopTest, Bounds) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ProtocolCommandRequest r = request(st);
  // Each refused case sits one step outside a range: interval 9 and 60001, count -1 and 1000001,
  // so the limits 10, 60000, 0 and 1000000 themselves stay accepted.
  const char* bounds = "loop requires interval10..60000ms and count0..1000000 (0 continuous)";
  struct Case {
    int64_t interval, count;
  } refused[] = {{9, 1}, {60001, 1}, {10, -1}, {10, 1000001}};
  for (const auto& c : refused)
    EXPECT_EQ(m.StartProtocolLoop(r, c.interval, c.count).message(), bounds)
        << c.interval << " " << c.count;
  // A loop needs automatic sequencing, so the same request with manual sequence is refused before
  // any write.
  ProtocolCommandRequest manual = r;
  manual.SeqMode = "manual";
  EXPECT_EQ(m.StartProtocolLoop(manual, 10, 1).message(),
            "protocol loop requires automatic sequence");
  // Without a preview the first command is refused.
  EXPECT_EQ(m.StartProtocolLoop(r, 10, 0).message(),
            "preview is stale; refresh before filling; sequence/arguments/format must match "
            "displayed bytes");
  // None of the refusals above left a loop or a TX record behind.
  EXPECT_EQ(loopState(id).Status, "idle");
  EXPECT_TRUE(txRecords(id).empty());

  // Interval 10 with count 0 runs until stopped.
  auto started = m.StartProtocolLoop(previewed(r), 10, 0);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(started->Status, "running");
  // The job ID is the observer instance ID followed by "/1" for this first loop started under it.
  EXPECT_EQ(started->JobID, st.InstanceID + "/1");
  // Three writes assure the stop below hits a loop that is really running.
  ASSERT_TRUE(Eventually([&] { return loopState(id).SentCount >= 3; }));
  // An empty job ID does not match the running job, so the stop is refused; stopping needs the ID
  // that the start returned.
  EXPECT_EQ(m.StopProtocolLoop(id, "").message(),
            "loop job identity changed; refresh before stopping");
  auto stopped = m.StopProtocolLoop(id, started->JobID);
  ASSERT_TRUE(stopped.ok()) << stopped.message();
  core::ProtocolLoopState final = waitFinal(id);
  EXPECT_EQ(final.Status, "stopped");
  EXPECT_FALSE(final.Running);
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
}

// Stopping when no loop exists is not an error: it reports "idle" with the session's ID and
// current generation.
TEST_F(ProtocolLoopTest, StopWithoutLoopIsIdle) {
  const std::string id = open("loopback");
  auto st = m.StopProtocolLoop(id, "");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(st->Status, "idle");
  EXPECT_EQ(st->SessionID, id);
  EXPECT_EQ(st->Generation, generation(id));
}

// A count of 3 ends the loop by itself with status "completed"; the counts reflect transport
// acceptance only.
TEST_F(ProtocolLoopTest, CountThreeCompletes) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  auto started = m.StartProtocolLoop(previewed(request(st)), 10, 3);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(started->Message,
            "Explicit single-command loop; counts mean transport acceptance, not device ACK");
  core::ProtocolLoopState done = waitFinal(id);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_EQ(done.Message,
            "Requested transport writes completed; device acknowledgements are separate");
  EXPECT_EQ(done.SentCount, 3u);
  EXPECT_EQ(done.AttemptedCount, 3u);
  ASSERT_TRUE(done.LastWrite.has_value());
  EXPECT_EQ(done.LastWrite->Status, "sent");
  // With automatic sequencing, the third and last write carries sequence 2.
  EXPECT_EQ(done.LastWrite->Preview.Sequence, 2);
  EXPECT_EQ(txRecords(id).size(), 3u);
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
  // The slot is free again: a direct send works.
  auto sent = m.SendProtocolCommand(previewed(request(st)));
  // Once the loop has completed it no longer occupies the job slot, so a single command send
  // succeeds.
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(sent->Status, "sent");
}

// Uses the "serial" kind, which the fixture wires to the gate link, so the test can keep a write
// inside the transport.
TEST_F(ProtocolLoopTest, StopDuringAWriteShowsStoppingThenStopped) {
  const std::string id = open("serial");
  core::ProtocolState st = enable(id);
  // Holding before the start makes the loop's first write block inside GateLink::Write.
  link->setHold(true);
  auto started = m.StartProtocolLoop(previewed(request(st)), 10, 0);
  ASSERT_TRUE(started.ok()) << started.message();
  // Returns once the write has recorded its bytes and is waiting; fails after 10 s.
  ASSERT_TRUE(link->waitInWrite());

  // The write holds the session's write lock; the job slot refuses a scripted job at once.
  EXPECT_EQ(m.StartJob(id, Job{{SendRequest{"41", "hex"}}, 1, 0}).message(), "job already running");

  // The stop is accepted while the write is still blocked, so the state can only say "stopping".
  auto stopping = m.StopProtocolLoop(id, started->JobID);
  ASSERT_TRUE(stopping.ok()) << stopping.message();
  EXPECT_EQ(stopping->Status, "stopping");
  // Running is already false, yet the session still reports JobRunning because the loop thread has
  // not left the write.
  EXPECT_FALSE(stopping->Running);
  EXPECT_EQ(stopping->Message,
            "Host stop requested; future writes canceled, committed native write cannot be "
            "withdrawn");
  EXPECT_TRUE(m.SessionSnapshot(id)->JobRunning);

  // Releasing lets the blocked write return the full byte count; the loop then sees the stop and
  // issues no further write.
  link->setHold(false);
  core::ProtocolLoopState done = waitFinal(id);
  EXPECT_EQ(done.Status, "stopped");
  EXPECT_EQ(done.Message, kStoppedAfterWrite);
  // Exactly one attempt reached the link, and it counts as sent because the transport accepted it.
  EXPECT_EQ(done.AttemptedCount, 1u);
  EXPECT_EQ(done.SentCount, 1u);
  EXPECT_EQ(link->count(), 1u);
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
  // The slot is free once the loop has ended, so a raw send goes through.
  EXPECT_TRUE(m.Send(id, SendRequest{"41", "hex"}).ok());
}

// While a loop runs, raw sends, previews, command sends and a second loop are each refused with
// their own text.
TEST_F(ProtocolLoopTest, RunningLoopRefusesOtherWriters) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  auto started = m.StartProtocolLoop(previewed(request(st)), 10, 0);
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(m.Send(id, SendRequest{"41", "hex"}).message(),
            "stop protocol loop before raw/Sequence sending");
  EXPECT_EQ(m.PreviewProtocolCommand(request(st)).message(),
            "stop protocol loop before another command action");
  EXPECT_EQ(m.SendProtocolCommand(request(st)).message(),
            "stop protocol loop before another command action");
  EXPECT_EQ(m.StartProtocolLoop(request(st), 10, 1).message(),
            "stop the existing job before starting protocol loop");
  ASSERT_TRUE(m.StopProtocolLoop(id, started->JobID).ok());
  EXPECT_EQ(waitFinal(id).Status, "stopped");
  // No raw byte reached the device: every TX record is a TEMP frame.
  for (const auto& r : txRecords(id)) EXPECT_EQ(r.Hex.substr(0, 4), "A55A");
  EXPECT_TRUE(m.Send(id, SendRequest{"41", "hex"}).ok());
}

TEST_F(ProtocolLoopTest, StopJobAndDisconnectEndTheLoop) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ASSERT_TRUE(m.StartProtocolLoop(previewed(request(st)), 20, 0).ok());
  // StopJob also ends a protocol loop, since the loop occupies the session's job slot.
  ASSERT_TRUE(m.StopJob(id).ok());
  core::ProtocolLoopState byJob = waitFinal(id);
  EXPECT_EQ(byJob.Status, "stopped");
  // The text depends on whether the stop fell between writes or just after a committed write; both
  // are accepted.
  EXPECT_TRUE(byJob.Message == kStoppedAfterWrite ||
              byJob.Message ==
                  "StopJob requested; future writes canceled, committed native write cannot be "
                  "withdrawn")
      << byJob.Message;

  // A new loop needs a fresh preview token, hence previewed() again.
  ASSERT_TRUE(m.StartProtocolLoop(previewed(request(st)), 20, 0).ok());
  // At least one write has happened, so the disconnect below ends a loop that is actually running.
  ASSERT_TRUE(Eventually([&] { return loopState(id).SentCount >= 1; }));
  ASSERT_TRUE(m.Disconnect(id).ok());
  // Disconnect returns once the loop thread has ended.
  core::ProtocolLoopState gone = loopState(id);
  // Read straight after Disconnect, the loop is already final; no waitFinal is needed.
  EXPECT_EQ(gone.Status, "stopped");
  EXPECT_TRUE(gone.Message == kStoppedAfterWrite ||
              gone.Message ==
                  "Connection generation changed; future writes canceled, committed native write "
                  "cannot be withdrawn")
      << gone.Message;
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
}

// The front end's readers run beside a 10 ms loop, the observer's worker and clock and the
// device's replies; a disconnect then ends the loop and the observer while they keep reading.
// Under ThreadSanitizer this is the run that has every protocol thread active at once.
TEST_F(ProtocolLoopTest, ReadersBesideARunningLoopAndADisconnect) {
  const std::string id = open("sim-binary");
  core::ProtocolState st = enable(id);
  ASSERT_TRUE(m.StartProtocolLoop(previewed(request(st)), 10, 0).ok());
  // `stop` ends the readers; `disconnected` stops errors being recorded, since reads that race
  // with or follow the disconnect may fail.
  std::atomic<bool> stop{false};
  std::atomic<bool> disconnected{false};
  std::atomic<int> reads{0};
  std::mutex errorsMu;
  std::vector<std::string> errors;  // failures seen while still connected
  // Failures after the disconnect flag is set are dropped; earlier ones are kept under the mutex
  // for the final check.
  auto note = [&](const std::string& what) {
    if (disconnected.load()) return;
    std::lock_guard<std::mutex> lk(errorsMu);
    errors.push_back(what);
  };
  // Reader 0 polls observer state and the candidate list; reader 1 polls loop state, a full
  // snapshot and an encode preview.
  auto reader = [&](int which) {
    while (!stop.load()) {
      if (which == 0) {
        auto v = m.ProtocolState(id);
        // A state read may wait up to 1 s for the worker; on a loaded machine that can run out.
        if (!v.ok() && v.message() != "observer busy") note(v.message());
        (void)m.ActiveProtocolCandidate(candidate);
      } else {
        auto l = m.ProtocolLoopState(id);
        if (!l.ok()) note(l.message());
        (void)m.SnapshotSince({});
        // Uses the enabling's hash and generation; once the disconnect advances the generation
        // this preview fails, which note ignores.
        auto enc = m.PreviewProtocolEncode(id, "TEMP", 1, {}, st.PackageHash, st.Generation);
        if (!enc.ok()) note(enc.message());
      }
      // One counter for both readers, so the wait below only shows that they ran alongside the
      // loop.
      reads++;
    }
  };
  std::thread a(reader, 0), b(reader, 1);
  // Waiting for 20 writes and 20 reads makes the readers overlap the running loop before the
  // disconnect.
  EXPECT_TRUE(Eventually([&] { return loopState(id).SentCount >= 20 && reads.load() >= 20; }));
  // Set before Disconnect so that failures racing with it are not counted as errors.
  disconnected.store(true);
  ASSERT_TRUE(m.Disconnect(id).ok());
  core::ProtocolLoopState gone = loopState(id);
  // The readers keep reading for 50 ms after the disconnect before they are stopped.
  std::this_thread::sleep_for(50ms);
  stop.store(true);
  a.join();
  b.join();
  // gtest evaluates the streamed errors.front() only on failure, when the vector is non-empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(gone.Status, "stopped");
  EXPECT_FALSE(gone.Running);
  // After the disconnect the observer is disabled, and its report keeps a gap diagnostic for
  // outcomes that were still pending.
  core::ProtocolState after = state(id);
  EXPECT_EQ(after.Status, "disabled");
  EXPECT_TRUE(hasDiagnostic(
      after.Report, "OBSERVATION_GAP",
      "Observer disabled or connection generation changed; pending outcomes UNKNOWN"));
}

// A loop at 50 ms for 100 writes against the simulated binary device: every request is
// answered and completes "success".
TEST_F(ProtocolLoopTest, HundredWritesAllSucceed) {
  const std::string id = open("sim-binary");
  // patientBinary raises every command's timeout so each reply completes its request even if
  // delivery is late.
  core::ProtocolState st = enable(id, patientBinary);
  ASSERT_TRUE(m.StartProtocolLoop(previewed(request(st)), 50, 100).ok());
  core::ProtocolLoopState done = waitFinal(id);
  EXPECT_EQ(done.Status, "completed") << done.Message;
  EXPECT_EQ(done.SentCount, 100u);
  core::ProtocolState v;
  // Polls until all 100 results exist and none is pending; v keeps the last state read for the
  // checks below.
  ASSERT_TRUE(Eventually([&] {
    auto s = m.ProtocolState(id);
    if (s.ok()) v = *s;
    if (!s.ok() || s->Report.results.size() != 100) return false;
    for (const auto& r : s->Report.results)
      if (r.outcome == "pending") return false;
    return true;
  }));
  size_t success = 0;
  // Adding the comparison counts each result whose outcome is "success".
  for (const auto& r : v.Report.results) success += r.outcome == "success";
  EXPECT_EQ(success, 100u);
  // One metric per result, 100 in all.
  EXPECT_EQ(v.Report.metrics.size(), 100u);
  EXPECT_EQ(v.Status, "observing");
  // Any diagnostic at all fails the test.
  for (const auto& d : v.Report.diagnostics) ADD_FAILURE() << d.code << " " << d.message;
}

}  // namespace
}  // namespace tw::core::testing
