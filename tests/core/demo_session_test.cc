// Demo sessions through the manager: ready-made sessions, device commands, faults as the
// monitor sees them, reconnection, fault settings and periodic sampling.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/hex.h"
#include "core/demo_api.h"
#include "core/manager.h"
#include "core/session.h"
#include "core/sim_frame.h"
#include "demo_fault.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// Polls with a generous bound: delivery threads may be slow to run on a loaded machine.
template <class F>
bool Eventually(F f) {
  // Polls every 5 ms for up to 2000 tries, about ten seconds in all. The final call after the loop
  // gives one more check, so a condition that became true during the last sleep still passes.
  for (int i = 0; i < 2000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Copies the sample values in monitor order, so a test can compare a whole series with one vector
// equality.
std::vector<double> Values(const DemoState& s) {
  std::vector<double> out;
  for (const auto& x : s.Samples) out.push_back(x.Value);
  return out;
}

// Copies the event messages in monitor order, so a test can check both the kinds of events and
// their sequence with one comparison.
std::vector<std::string> Messages(const DemoState& s) {
  std::vector<std::string> out;
  for (const auto& e : s.Events) out.push_back(e.Message);
  return out;
}

// Devices and monitors run on a manual clock that the test moves.
class DemoSessionTest : public ::testing::Test {
 protected:
  // Declared before `m` on purpose: members are built in declaration order, and `m`'s initializer
  // calls factory(), which copies this pointer.
  std::shared_ptr<ManualDemoClock> clock = std::make_shared<ManualDemoClock>();
  // `demos` is declared after `m` because it is constructed from the manager.
  Manager m{factory()};
  Demos demos{m};

  TransportFactory factory() {
    TransportFactory f = DefaultTransports();
    // The lambda captures the shared clock by value. Every simulated transport the manager opens,
    // including ones opened on reconnect, therefore runs on the clock the test advances.
    f.simulated = [c = clock](const Config& config, const CancelToken& token, RxCallback rx) {
      return OpenSimulated(config.Kind, token, std::move(rx), c);
    };
    return f;
  }
  // On failure it records a non-fatal failure and returns an empty id instead of dereferencing the
  // error result.
  std::string create(const std::string& profile) {
    auto id = demos.CreateDemo(profile);
    EXPECT_TRUE(id.ok()) << id.message();
    return id.ok() ? *id : "";
  }
  // On failure it returns a default DemoState, so callers can keep comparing fields after the
  // failure has been recorded.
  DemoState state(const std::string& id) {
    auto s = demos.DemoState(id);
    EXPECT_TRUE(s.ok()) << s.message();
    return s.ok() ? *s : DemoState{};
  }
  // Sends n commands and lets the ordinary replies arrive; waits until `responses` matched.
  void send(const std::string& id, const std::string& command, int n) {
    // A failed ASSERT here returns only from this helper and not from the calling test. The helper
    // waits for nothing; settle does the waiting.
    for (int i = 0; i < n; i++) ASSERT_TRUE(demos.SendDemo(id, command).ok());
  }
  void settle(const std::string& id, uint64_t responses, uint64_t timeouts = 0) {
    // Advancing by one reply delay releases the device replies that are due. Delivery then happens
    // on other threads, hence the polling. With the default timeouts of 0, only the response count
    // matters, and `>=` tolerates extra responses.
    clock->Advance(kSimReplyDelay);
    EXPECT_TRUE(Eventually([&] {
      auto s = state(id);
      return s.Responses >= responses && s.Timeouts >= timeouts;
    })) << "responses "
        << state(id).Responses << " timeouts " << state(id).Timeouts;
  }
  // Moves past the 400 ms deadline and waits for the timeout task to count `timeouts`.
  void expire(const std::string& id, uint64_t timeouts) {
    // Called after settle, so the total advance is the reply delay plus the deadline. That is
    // enough to pass the deadline of every request written before the first advance.
    clock->Advance(kDemoDeadline);
    EXPECT_TRUE(Eventually([&] { return state(id).Timeouts >= timeouts; }))
        << "timeouts " << state(id).Timeouts;
  }
  // Returns the session log whose Sequence values the samples' and events' RecordSequence fields
  // refer to.
  std::vector<Record> records(const std::string& id) { return m.SessionSnapshot(id)->Records; }
};

TEST_F(DemoSessionTest, ProfilesAndReadyMadeSessions) {
  auto profiles = Demos::DemoProfiles();
  // Exactly two profiles, in a fixed order: the AT profile first, then the binary one.
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].ID, "sim-at");
  EXPECT_EQ(profiles[0].Name, "AT 温度设备");
  ASSERT_EQ(profiles[0].Commands.size(), 4u);
  EXPECT_EQ(profiles[0].Commands[3].Command, "AT+RATE=10");
  EXPECT_EQ(profiles[1].ID, "sim-binary");
  ASSERT_EQ(profiles[1].Commands.size(), 1u);
  EXPECT_EQ(profiles[1].Commands[0].Command, "TEMP");
  // Every profile command is accepted by SendDemo.
  for (const auto& p : profiles) {
    std::string id = create(p.ID);
    // Every listed command must pass SendDemo's validation for its own profile.
    for (const auto& c : p.Commands) EXPECT_TRUE(demos.SendDemo(id, c.Command).ok()) << c.ID;
  }

  EXPECT_EQ(demos.CreateDemo("sim-ble").message(), "unknown demo profile");
  std::string at = "session-1", bin = "session-2";
  // Sessions appear in creation order, so index 0 is the sim-at demo made first in the loop above.
  // Demo sessions come back already connected and carry the profile's kind.
  auto snap = m.Snapshot();
  ASSERT_EQ(snap.Sessions.size(), 2u);
  EXPECT_EQ(snap.Sessions[0].Config.Name, "AT 温度实验");
  EXPECT_EQ(snap.Sessions[0].Config.Kind, "sim-at");
  EXPECT_EQ(snap.Sessions[0].State, "connected");
  EXPECT_EQ(snap.Sessions[1].Config.Name, "Binary 温度实验");
  EXPECT_EQ(snap.Sessions[1].Config.Kind, "sim-binary");
  EXPECT_EQ(snap.Sessions[1].Config.Baud, 115200);
}

TEST_F(DemoSessionTest, CreateDemoRemovesTheSessionWhenConnectFails) {
  TransportFactory f = DefaultTransports();
  // The simulated open always fails, so CreateDemo's connect step fails.
  f.simulated = [](const Config&, const CancelToken&,
                   RxCallback) -> Result<std::unique_ptr<Transport>> {
    return Error("device unavailable");
  };
  Manager failing(f);
  EXPECT_EQ(Demos(failing).CreateDemo("sim-at").message(), "device unavailable");
  EXPECT_TRUE(failing.Snapshot().Sessions.empty());
}

TEST_F(DemoSessionTest, AtTemperaturesThroughTheSession) {
  std::string id = create("sim-at");
  send(id, "AT+TEMP?", 3);
  settle(id, 3);
  DemoState s = state(id);
  // The first three temperatures are 23.1, 23.2 and 23.3, one step of 0.1 per request.
  // NextSequence equals the three requests sent.
  EXPECT_EQ(Values(s), (std::vector<double>{23.1, 23.2, 23.3}));
  EXPECT_EQ(s.NextSequence, 3);
  EXPECT_TRUE(s.Events.empty());
  // Each sample names the RX record in which its response completed.
  auto recs = records(id);
  // For each sample, find the log record it names. That record must be RX and must contain the
  // matching "+SEQ:n" line, for example "+SEQ:2\r\n" for the second sample.
  for (const auto& sample : s.Samples) {
    auto it = std::find_if(recs.begin(), recs.end(),
                           [&](const Record& r) { return r.Sequence == sample.RecordSequence; });
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->Direction, "rx");
    EXPECT_NE(it->Text.find("+SEQ:" + std::to_string(sample.Sequence) + "\r\n"), std::string::npos);
  }
}

TEST_F(DemoSessionTest, RawLinesCountAsRequests) {
  std::string id = create("sim-at");
  // A raw line sent through Manager::Send bypasses SendDemo, yet the monitor still counts it as a
  // request. The device answers ERROR, which becomes an event.
  ASSERT_TRUE(m.Send(id, SendRequest{.Text = "HELLO", .LineEnding = "crlf"}).ok());
  settle(id, 1);
  DemoState s = state(id);
  EXPECT_EQ(s.Requests, 1u);
  EXPECT_EQ(Messages(s), std::vector<std::string>{"AT command returned ERROR"});
}

TEST_F(DemoSessionTest, SendDemoErrors) {
  std::string at = create("sim-at");
  std::string bin = create("sim-binary");
  std::string lb = *m.CreateSession(Config{.Kind = "loopback"});
  ASSERT_TRUE(m.Connect(lb).ok());
  struct Case {
    std::string id, command, error;
  };
  // The cases show that the binary profile accepts only the exact, case-sensitive "TEMP", and that
  // the AT rate must lie in 1..100: 0 and 101 are refused and 100 is accepted.
  std::vector<Case> cases = {
      {"session-99", "AT", "session not found"},
      {lb, "AT", "not a connected demo"},
      {bin, "AT", "binary command must be TEMP"},
      {bin, "temp", "binary command must be TEMP"},
      {at, "TEMP", "unsupported AT command"},
      {at, "AT+RATE=0", "unsupported AT command"},
      {at, "AT+RATE=101", "unsupported AT command"},
      {at, "at", "unsupported AT command"},
      {at, "AT+RATE=100", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demos.SendDemo(c.id, c.command).message(), c.error) << c.id << " " << c.command;
  // DemoState words the same refusal differently from SendDemo.
  EXPECT_EQ(demos.DemoState(lb).message(), "session is not a connected protocol demo");
  EXPECT_EQ(demos.DemoState("session-99").message(), "session not found");

  // AT+RATE=100 was the only accepted command on `at`, so once disconnected the readable monitor
  // still shows exactly one request.
  ASSERT_TRUE(m.Disconnect(at).ok());
  EXPECT_EQ(demos.SendDemo(at, "AT").message(), "not a connected demo");
  // The monitor stays readable after disconnecting.
  EXPECT_EQ(state(at).Requests, 1u);
}

TEST_F(DemoSessionTest, PendingSequenceRefusesReuse) {
  std::string id = create("sim-binary");
  // Raw TEMP frames with SEQ 5 and then 4, both unanswered yet: NextSequence is 5.
  ASSERT_TRUE(m.Send(id, {.Text = HexUpper(BuildBinaryFrame(5, 1, {})), .Format = "hex"}).ok());
  ASSERT_TRUE(m.Send(id, {.Text = HexUpper(BuildBinaryFrame(4, 1, {})), .Format = "hex"}).ok());
  EXPECT_EQ(state(id).NextSequence, 5);
  EXPECT_EQ(demos.SendDemo(id, "TEMP").message(), "sequence still pending; wait before reusing");
  // Once both replies arrive, SEQ 5 is free. The refused call wrote nothing, so the log holds four
  // TX frames in all.
  settle(id, 2);
  ASSERT_TRUE(demos.SendDemo(id, "TEMP").ok());
  // Two quick SendDemo calls carry consecutive SEQ bytes.
  ASSERT_TRUE(demos.SendDemo(id, "TEMP").ok());
  auto recs = records(id);
  std::vector<std::string> tx;
  for (const auto& r : recs)
    if (r.Direction == "tx") tx.push_back(r.Hex.substr(4, 2));
  EXPECT_EQ(tx, (std::vector<std::string>{"05", "04", "05", "06"}));
}

TEST_F(DemoSessionTest, SequenceWrapsAfter256Requests) {
  std::string id = create("sim-binary");
  // After request i, NextSequence is i modulo 256 as a byte: request 256 gives 0 and request 257
  // gives 1. The wait for each reply keeps any sequence from being pending when it is reused.
  for (int i = 1; i <= 257; i++) {
    ASSERT_TRUE(demos.SendDemo(id, "TEMP").ok()) << i;
    settle(id, static_cast<uint64_t>(i));
    DemoState s = state(id);
    ASSERT_EQ(s.NextSequence, static_cast<uint8_t>(i % 256)) << i;
  }
  DemoState s = state(id);
  EXPECT_EQ(s.Requests, 257u);
  EXPECT_EQ(s.Responses, 257u);
  EXPECT_TRUE(s.Events.empty());
  // Sample sequences keep counting past the byte range. Request 257 yields (230 + 257 % 21) / 10 =
  // (230 + 5) / 10 = 23.5, so values cycle with a period of 21.
  EXPECT_EQ(s.Samples.back().Sequence, 257u);
  EXPECT_EQ(s.Samples.back().Value, (230 + 257 % 21) / 10.0);
}

TEST_F(DemoSessionTest, DropFault) {
  std::string id = create("sim-at");
  // The fault is mode "drop" with Every 3, and the third field is the split flag. Of four
  // requests, only the third gets no reply.
  ASSERT_TRUE(demos.ConfigureDemo(id, {"drop", 3, false}).ok());
  send(id, "AT+TEMP?", 4);
  settle(id, 3);
  expire(id, 1);
  DemoState s = state(id);
  ASSERT_EQ(s.Samples.size(), 3u);
  // Requests 1, 2 and 4 are answered, so the third sample carries sequence 4.
  EXPECT_EQ(s.Samples[2].Sequence, 4u);
  EXPECT_EQ(s.Timeouts, 1u);
  ASSERT_EQ(s.Events.size(), 1u);
  EXPECT_EQ(s.Events[0].Message, "Request 3 timed out after 400ms");
  // The event names the third request's TX record.
  auto recs = records(id);
  std::vector<uint64_t> tx;
  for (const auto& r : recs)
    if (r.Direction == "tx") tx.push_back(r.Sequence);
  // The timeout event points at the TX record of the dropped request, the third write.
  EXPECT_EQ(s.Events[0].RecordSequence, tx[2]);
}

TEST_F(DemoSessionTest, CrcFault) {
  std::string id = create("sim-binary");
  // Every second reply gets a bad CRC16, so the replies to requests 2 and 4 are rejected.
  ASSERT_TRUE(demos.ConfigureDemo(id, {"crc", 2, false}).ok());
  send(id, "TEMP", 4);
  clock->Advance(kSimReplyDelay);
  // Corrupted replies are counted as CRC errors, not responses, so together the two counts reach
  // 4.
  ASSERT_TRUE(Eventually([&] { return state(id).Responses + state(id).CRCErrors == 4; }));
  expire(id, 2);
  DemoState s = state(id);
  // The values follow request numbers rather than sample count: 23.1 and 23.3 come from requests 1
  // and 3. The rejected requests then time out, after the CRC events.
  EXPECT_EQ(Values(s), (std::vector<double>{23.1, 23.3}));
  EXPECT_EQ(s.CRCErrors, 2u);
  EXPECT_EQ(Messages(s), (std::vector<std::string>{
                             "Response CRC16 mismatch; sample rejected",
                             "Response CRC16 mismatch; sample rejected",
                             "Request 2 timed out after 400ms",
                             "Request 4 timed out after 400ms",
                         }));
}

TEST_F(DemoSessionTest, DelayFaultTimesOutThenArrivesLate) {
  std::string id = create("sim-binary");
  // Every third reply is held back by kSimFaultDelay instead of the normal reply delay.
  ASSERT_TRUE(demos.ConfigureDemo(id, {"delay", 3, false}).ok());
  send(id, "TEMP", 3);
  settle(id, 2);
  expire(id, 1);
  // settle and expire have already moved the clock by reply delay plus deadline. This step brings
  // the total to kSimFaultDelay after the writes, when the held reply is released.
  clock->Advance(kSimFaultDelay - kDemoDeadline - kSimReplyDelay);  // 800 ms after the write
  ASSERT_TRUE(Eventually([&] { return state(id).Events.size() == 2; }));
  DemoState s = state(id);
  EXPECT_EQ(Values(s), (std::vector<double>{23.1, 23.2}));
  // The third request carried SEQ 2; its response is judged by that byte.
  EXPECT_EQ(Messages(s), (std::vector<std::string>{
                             "Request 3 timed out after 400ms",
                             "Unmatched or late response sequence 2 rejected",
                         }));
  EXPECT_EQ(s.Events[1].Severity, "warning");
}

TEST_F(DemoSessionTest, SpikeFault) {
  std::string id = create("sim-binary");
  // Every fifth reply reports 95.0 instead of the next step.
  ASSERT_TRUE(demos.ConfigureDemo(id, {"spike", 5, false}).ok());
  send(id, "TEMP", 5);
  settle(id, 5);
  DemoState s = state(id);
  EXPECT_EQ(Values(s), (std::vector<double>{23.1, 23.2, 23.3, 23.4, 95.0}));
  EXPECT_EQ(Messages(s), std::vector<std::string>{"Temperature 95.0°C exceeds 60.0°C threshold"});
  // The threshold event and the spiking sample point at the same RX record.
  EXPECT_EQ(s.Events[0].RecordSequence, s.Samples[4].RecordSequence);
}

TEST_F(DemoSessionTest, SplitResponsesGiveTheSameSamples) {
  for (std::string profile : {"sim-at", "sim-binary"}) {
    SCOPED_TRACE(profile);
    std::string whole = create(profile), split = create(profile);
    // Mode "none" with the split flag set makes the device deliver each reply in pieces, so
    // reassembly must give the same samples.
    ASSERT_TRUE(demos.ConfigureDemo(split, {"none", 3, true}).ok());
    std::string cmd = profile == "sim-at" ? "AT+TEMP?" : "TEMP";
    send(whole, cmd, 3);
    send(split, cmd, 3);
    settle(whole, 3);
    settle(split, 3);
    EXPECT_EQ(Values(state(split)), Values(state(whole)));
    EXPECT_TRUE(state(split).Events.empty());
    size_t rxWhole = 0, rxSplit = 0;
    for (const auto& r : records(whole)) rxWhole += r.Direction == "rx";
    for (const auto& r : records(split)) rxSplit += r.Direction == "rx";
    EXPECT_EQ(rxWhole, 3u);
    if (profile == "sim-binary") {
      // Each binary reply arrives as six pieces of 1, 2, 1, 2, 1 and 2 bytes, so three replies
      // make 18 RX records. For AT, only the unsplit count is checked.
      EXPECT_EQ(rxSplit, 18u);  // 1,2,1,2,1,2 bytes each
    }
  }
}

TEST_F(DemoSessionTest, NothingArrivesAfterDisconnectOrReconnect) {
  std::string id = create("sim-at");
  // Every 1 delays the very first reply, so it is still outstanding when the session disconnects.
  ASSERT_TRUE(demos.ConfigureDemo(id, {"delay", 1, false}).ok());
  send(id, "AT+TEMP?", 1);
  ASSERT_TRUE(m.Disconnect(id).ok());
  // Advancing 1 s passes the fault delay while the session is disconnected.
  clock->Advance(1s);
  ASSERT_TRUE(m.Connect(id).ok());
  // The fresh connection has a fresh device and monitor: request 1 again, default fault.
  DemoState s = state(id);
  EXPECT_EQ(s.Requests, 0u);
  EXPECT_EQ(s.Fault, DefaultDemoFault());
  send(id, "AT+TEMP?", 1);
  settle(id, 1);
  // Another second plus a real sleep gives any stray reply from the old device time to show up
  // before the log is read.
  clock->Advance(1s);
  std::this_thread::sleep_for(50ms);
  auto recs = records(id);
  std::vector<std::string> rx;
  for (const auto& r : recs)
    if (r.Direction == "rx") rx.push_back(r.Text);
  EXPECT_EQ(rx, std::vector<std::string>{"+SEQ:1\r\n+TEMP:23.1\r\nOK\r\n"});
  s = state(id);
  EXPECT_EQ(Values(s), std::vector<double>{23.1});
  EXPECT_TRUE(s.Events.empty());
}

TEST_F(DemoSessionTest, ConfigureDemoChecksInOrder) {
  std::string at = create("sim-at");
  std::string bin = create("sim-binary");
  std::string lb = *m.CreateSession(Config{.Kind = "loopback"});
  ASSERT_TRUE(m.Connect(lb).ok());
  struct Case {
    std::string id;
    DemoFault fault;
    std::string error;
  };
  // The cases show the checks run in order: session lookup, then mode (case-sensitive, so "DROP"
  // fails and "" passes), then Every in 1..100000, then connected demo, then CRC only on binary.
  // For example, "bogus" on the loopback session reports the mode, not the demo check.
  std::vector<Case> cases = {
      {"session-99", Fault("bogus", 0, false), "session not found"},
      {lb, Fault("bogus", 0, false), "invalid fault mode"},
      {at, Fault("DROP", 3, false), "invalid fault mode"},
      {lb, Fault("", 0, false), "fault frequency must be 1..100000"},
      {at, Fault("none", 100001, false), "fault frequency must be 1..100000"},
      {lb, Fault("crc", 1, false), "not a connected demo"},
      {at, Fault("crc", 1, false), "CRC corruption requires binary profile"},
      {at, Fault("drop", 100000, true), ""},
      {bin, Fault("crc", 1, false), ""},
      {bin, Fault("", 1, true), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demos.ConfigureDemo(c.id, c.fault).message(), c.error)
        << c.id << " " << c.fault.Mode << " " << c.fault.Every;
  EXPECT_EQ(state(at).Fault, (DemoFault{"drop", 100000, true}));
  EXPECT_EQ(state(bin).Fault, (DemoFault{"none", 1, true}));
  ASSERT_TRUE(m.Disconnect(bin).ok());
  EXPECT_EQ(demos.ConfigureDemo(bin, {"none", 1, false}).message(), "not a connected demo");
}

// Sampling runs on real time; the bounds are generous.
class DemoSamplingTest : public ::testing::Test {
 protected:
  Manager m;
  Demos demos{m};
};

TEST_F(DemoSamplingTest, StartDemoSamplesAndEnds) {
  std::string id = *demos.CreateDemo("sim-binary");
  // An interval of 50 ms and a count of 5 make five requests, then the job ends on its own.
  ASSERT_TRUE(demos.StartDemo(id, 50, 5).ok());
  EXPECT_EQ(demos.StartDemo(id, 50, 5).message(), "job already running");
  // Sampling occupies the session's single job slot, so both StartDemo and the manager's StartJob
  // are refused while it runs.
  EXPECT_EQ(m.StartJob(id, Job{.Instructions = {{.Text = "x"}}}).message(), "job already running");
  ASSERT_TRUE(Eventually([&] { return !m.SessionSnapshot(id)->JobRunning; }));
  // The job can finish before its last reply arrives, so responses are awaited separately.
  ASSERT_TRUE(Eventually([&] { return demos.DemoState(id)->Responses == 5; }));
  DemoState s = *demos.DemoState(id);
  EXPECT_EQ(Values(s), (std::vector<double>{23.1, 23.2, 23.3, 23.4, 23.5}));
  EXPECT_EQ(s.NextSequence, 5);
  EXPECT_EQ(s.Requests, 5u);
  EXPECT_EQ(m.SessionSnapshot(id)->Error, "");
  // The slot is free again.
  ASSERT_TRUE(demos.StartDemo(id, 50, 1).ok());
}

TEST_F(DemoSamplingTest, StopJobEndsSampling) {
  std::string id = *demos.CreateDemo("sim-at");
  // A count of 0 means sampling runs until stopped. The wait for two responses proves it keeps
  // going.
  ASSERT_TRUE(demos.StartDemo(id, 50, 0).ok());
  ASSERT_TRUE(Eventually([&] { return demos.DemoState(id)->Responses >= 2; }));
  ASSERT_TRUE(m.StopJob(id).ok());
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
  uint64_t requests = demos.DemoState(id)->Requests;
  std::this_thread::sleep_for(200ms);
  // The single request allowed after StopJob covers a send already in progress when the stop
  // arrived.
  EXPECT_LE(demos.DemoState(id)->Requests, requests + 1);  // at most one send under way
  EXPECT_EQ(m.SessionSnapshot(id)->Error, "");
}

TEST_F(DemoSamplingTest, StartDemoErrors) {
  std::string id = *demos.CreateDemo("sim-at");
  std::string lb = *m.CreateSession(Config{.Kind = "loopback"});
  ASSERT_TRUE(m.Connect(lb).ok());
  // The same range message covers all four bound violations: interval 49 and 60001, count -1 and
  // 100001.
  const std::string range = "interval must be 50..60000ms; count 0..100000";
  struct Case {
    std::string id;
    int64_t interval, count;
    std::string error;
  };
  std::vector<Case> cases = {
      {id, 49, 1, range},
      {id, 60001, 1, range},
      {id, 50, -1, range},
      {id, 50, 100001, range},
      {"session-99", 50, 1, "session not found"},
      {lb, 50, 1, "not a connected demo"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(demos.StartDemo(c.id, c.interval, c.count).message(), c.error)
        << c.id << " " << c.interval << " " << c.count;
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_EQ(demos.StartDemo(id, 50, 1).message(), "not a connected demo");
}

TEST_F(DemoSamplingTest, DisconnectEndsSampling) {
  std::string id = *demos.CreateDemo("sim-binary");
  // With a 60 s interval, only the first request goes out during the test.
  ASSERT_TRUE(demos.StartDemo(id, 60000, 0).ok());
  ASSERT_TRUE(Eventually([&] { return demos.DemoState(id)->Requests == 1; }));
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_FALSE(m.SessionSnapshot(id)->JobRunning);
  ASSERT_TRUE(m.Connect(id).ok());
  std::this_thread::sleep_for(100ms);
  // Reconnecting makes a fresh monitor, and the job is not restarted, so no request is counted.
  EXPECT_EQ(demos.DemoState(id)->Requests, 0u);  // not resumed
}

}  // namespace
}  // namespace tw::core
