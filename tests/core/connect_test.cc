// Connection lifecycle, generations, link failure and the loopback transport.
#include <gtest/gtest.h>

#include <thread>

#include "core/manager.h"
#include "core/session.h"
#include "fakes.h"

namespace tw::core {
namespace {

using testing::FakeFactory;
using testing::FakeLink;

// Captures the receive and link-lost callbacks handed to simulated and BLE transports.
struct Captured {
  // mu guards all three lists, which grow each time a factory function is called.
  std::mutex mu;
  std::vector<RxCallback> rx;
  std::vector<std::function<void(const Error&)>> lost;
  std::vector<CancelToken> tokens;
};

// Starts from the fake factory and replaces its simulated and ble functions so tests can later
// fire each connection's callbacks by index; cap and fake are captured by reference and must
// outlive the factory.
TransportFactory CapturingFactory(FakeFactory& fake, Captured& cap) {
  TransportFactory f = fake.make();
  f.simulated = [&cap](const Config&, const CancelToken& token,
                       RxCallback rx) -> Result<std::unique_ptr<Transport>> {
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.rx.push_back(rx);
    // Tokens are recorded only for simulated transports, so tests can check that a disconnect
    // cancels them.
    cap.tokens.push_back(token);
    return std::unique_ptr<Transport>(std::make_unique<FakeLink>());
  };
  f.ble = [&cap](const Config&, const CancelToken&, RxCallback rx,
                 std::function<void(const Error&)> lost) -> Result<std::unique_ptr<Transport>> {
    std::lock_guard<std::mutex> lk(cap.mu);
    cap.rx.push_back(rx);
    // Only ble transports are given a lost callback; calling it imitates a dropped link.
    cap.lost.push_back(lost);
    return std::unique_ptr<Transport>(std::make_unique<FakeLink>());
  };
  return f;
}

class ConnectTest : public ::testing::Test {
 protected:
  FakeFactory fake;
  Captured cap;
  // fake and cap are declared first, so they exist before m's factory captures them.
  Manager m{CapturingFactory(fake, cap)};

  std::string create(std::string kind) {
    Config c;
    c.Kind = std::move(kind);
    auto id = m.CreateSession(c);
    EXPECT_TRUE(id.ok());
    return *id;
  }
  SessionSnapshot snap(const std::string& id) { return *m.SessionSnapshot(id); }
};

// The generation rises on each connect and each disconnect, here 1, 2, 3, but a connect while
// already connected leaves it at 1.
TEST_F(ConnectTest, ConnectTwiceIsANoOp) {
  std::string id = create("loopback");
  ASSERT_TRUE(m.Connect(id).ok());
  EXPECT_EQ(snap(id).State, "connected");
  EXPECT_EQ(snap(id).Generation, 1u);
  ASSERT_TRUE(m.Connect(id).ok());
  EXPECT_EQ(snap(id).Generation, 1u);
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_EQ(snap(id).State, "disconnected");
  EXPECT_EQ(snap(id).Generation, 2u);
  ASSERT_TRUE(m.Disconnect(id).ok()) << "works in every state";
  EXPECT_EQ(snap(id).Generation, 3u);
}

// The loopback echo is recorded as rx, sequence 1, before its own tx record, sequence 2; each
// direction counts 2 bytes for "AB".
TEST_F(ConnectTest, LoopbackEchoComesBeforeItsTxRecord) {
  std::string id = create("loopback");
  ASSERT_TRUE(m.Connect(id).ok());
  ASSERT_TRUE(m.Send(id, SendRequest{.Text = "AB"}).ok());
  auto r = snap(id).Records;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Direction, "rx");
  EXPECT_EQ(r[0].Sequence, 1u);
  EXPECT_EQ(r[1].Direction, "tx");
  EXPECT_EQ(r[1].Sequence, 2u);
  EXPECT_EQ(r[0].Hex, "4142");
  EXPECT_EQ(r[1].Hex, "4142");
  EXPECT_EQ(r[0].Generation, 1u);
  EXPECT_EQ(snap(id).RX, 2u);
  EXPECT_EQ(snap(id).TX, 2u);
}

// Generations run 1 on connect, 2 on disconnect, 3 on reconnect; only data from the current
// connection's callback is kept.
TEST_F(ConnectTest, LateDeliveriesOfAnOldGenerationAreDiscarded) {
  std::string id = create("sim-at");
  ASSERT_TRUE(m.Connect(id).ok());
  ASSERT_TRUE(m.Disconnect(id).ok());
  cap.rx[0]("late");
  EXPECT_TRUE(snap(id).Records.empty()) << "not connected";
  EXPECT_TRUE(cap.tokens[0].Cancelled()) << "disconnect cancels the connection token";
  ASSERT_TRUE(m.Connect(id).ok());
  cap.rx[0]("stale");
  cap.rx[1]("fresh");
  auto r = snap(id).Records;
  ASSERT_EQ(r.size(), 1u);
  // Only "fresh" arrives through the generation-3 callback; 6672657368 is its hex.
  EXPECT_EQ(r[0].Hex, "6672657368");
  EXPECT_EQ(r[0].Generation, 3u);
}

TEST_F(ConnectTest, OpenFailureAndSerialParameters) {
  struct Case {
    int64_t baud, dataBits;
    std::string parity, stopBits, error;
  };
  // Data bits 4 and 9 and baud 0 and -1 are rejected; parity is case-sensitive and may not be
  // empty; "mark" passes the parity check and fails only on stop bits 3; 5 bits, "space" and "1.5"
  // succeed.
  std::vector<Case> cases = {
      {9600, 9, "none", "1", "invalid baud/data bits"},
      {0, 8, "none", "1", "invalid baud/data bits"},
      {-1, 8, "none", "1", "invalid baud/data bits"},
      {9600, 4, "none", "1", "invalid baud/data bits"},
      {9600, 8, "Even", "1", "invalid parity"},
      {9600, 8, "", "1", "invalid parity"},
      {9600, 8, "mark", "3", "invalid stop bits"},
      {9600, 5, "space", "1.5", ""},
  };
  for (const auto& c : cases) {
    auto id = m.CreateSession(Config{.Kind = "serial", .Port = "/dev/fake"});
    ASSERT_TRUE(id.ok());
    Config cfg = *m.SessionConfig(*id);
    cfg.Baud = c.baud;
    cfg.DataBits = c.dataBits;
    cfg.Parity = c.parity;
    cfg.StopBits = c.stopBits;
    ASSERT_TRUE(m.UpdateSession(*id, cfg).ok());
    Status st = m.Connect(*id);
    auto s = snap(*id);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(s.State, "connected");
    } else {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(s.State, "error");
      EXPECT_EQ(s.Error, c.error);
    }
  }

  // The open error is returned and stored verbatim and puts the session in error.
  fake.openError = Error("open /dev/ttyUSB9: no such file or directory");
  std::string id = create("serial");
  EXPECT_EQ(m.Connect(id).message(), "open /dev/ttyUSB9: no such file or directory");
  EXPECT_EQ(snap(id).State, "error");
  fake.openError = Status();
  ASSERT_TRUE(m.Connect(id).ok());
  EXPECT_EQ(snap(id).Error, "") << "a new attempt clears the error";
  // The failed attempt and the successful one each advanced the generation, giving 2.
  EXPECT_EQ(snap(id).Generation, 2u);
}

TEST_F(ConnectTest, DisconnectWhileOpeningCancelsTheAttempt) {
  std::string id = create("serial");
  // The fake's open blocks until release, holding the session in "connecting".
  fake.block = true;
  Status result;
  std::thread t([&] { result = m.Connect(id); });
  fake.waitEntered();
  EXPECT_EQ(snap(id).State, "connecting");
  EXPECT_EQ(m.Connect(id).message(), "connection already in progress");
  ASSERT_TRUE(m.Disconnect(id).ok());
  fake.release();
  t.join();
  EXPECT_EQ(result.message(), "connection cancelled");
  EXPECT_EQ(snap(id).State, "disconnected");
  // The transport that finished opening after the disconnect is closed, not kept.
  EXPECT_TRUE(fake.next->closed) << "the late transport is closed";
}

TEST_F(ConnectTest, LinkLossFailsTheSessionUntilTheNextConnect) {
  std::string id = create("ble");
  ASSERT_TRUE(m.Connect(id).ok());
  // The 60-second delay keeps the job running when the link is lost.
  ASSERT_TRUE(m.StartJob(id, Job{.Instructions = {{.Text = "x", .DelayMS = 60000}}}).ok());
  EXPECT_TRUE(snap(id).JobRunning);
  // A loss fails the session and stops its job without changing the generation.
  cap.lost[0](Error("link lost"));
  auto s = snap(id);
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "link lost");
  EXPECT_FALSE(s.JobRunning);
  EXPECT_EQ(s.Generation, 1u) << "failing does not change the generation";
  // A second loss report on an already failed connection is ignored.
  cap.lost[0](Error("again"));
  EXPECT_EQ(snap(id).Error, "link lost") << "only a live connection can fail";
  EXPECT_EQ(m.Send(id, SendRequest{.Text = "x"}).message(), "session is not connected");
  ASSERT_TRUE(m.Connect(id).ok());
  EXPECT_EQ(snap(id).State, "connected");
  // After the reconnect, the first connection's lost callback no longer affects the session.
  cap.lost[0](Error("stale"));
  EXPECT_EQ(snap(id).State, "connected") << "an old connection's failure is ignored";
}

TEST_F(ConnectTest, RemoveDisconnectsAndForgets) {
  std::string id = create("loopback");
  ASSERT_TRUE(m.Connect(id).ok());
  ASSERT_TRUE(m.Remove(id).ok());
  // After Remove, lookups and sends on the id fail with "session not found".
  EXPECT_EQ(m.SessionSnapshot(id).message(), "session not found");
  EXPECT_EQ(m.Send(id, SendRequest{.Text = "x"}).message(), "session not found");
}

}  // namespace
}  // namespace tw::core
