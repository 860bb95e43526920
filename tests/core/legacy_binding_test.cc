// The retired ZOLVA binding: which configurations may carry it, the writes, jobs and packages
// it blocks, detaching it, and the protocol preference kept beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/manager.h"
#include "protocol_fixture.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ExamplePackage;

// A serial-kind link that hands out queued bytes to the receive thread and keeps writes.
struct ReadLink : Transport {
  // Guards incoming, written and closed. Tests lock it directly to queue bytes for the receive
  // side.
  std::mutex mu;
  std::deque<std::string> incoming;
  std::vector<std::string> written;
  bool closed = false;

  WriteOutcome Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu);
    written.emplace_back(bytes);
    return {static_cast<int64_t>(bytes.size()), {}};
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    return {};
  }
  bool HasBlockingRead() const override { return true; }
  // Each call hands out at most one queued piece, cut to `cap` bytes.
  Result<size_t> Read(char* buf, size_t cap) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Once Close has run, reads return an error instead of data.
      if (closed) return Error("closed");
      if (!incoming.empty()) {
        std::string piece = std::move(incoming.front());
        incoming.pop_front();
        size_t n = std::min(cap, piece.size());
        std::copy_n(piece.data(), n, buf);
        return n;
      }
    }
    // With nothing queued, it sleeps outside the lock and returns 0 bytes. The reader polls again
    // without spinning, while Write and Close can still take the lock.
    std::this_thread::sleep_for(2ms);
    return size_t{0};
  }
  size_t writes() {
    std::lock_guard<std::mutex> lk(mu);
    return written.size();
  }
};

class LegacyBindingTest : public ::testing::Test {
 protected:
  std::shared_ptr<ReadLink> link = std::make_shared<ReadLink>();
  // The lambda runs at once to build the factory. Every serial open wraps the same ReadLink, so
  // the test sees all writes and can queue input across reconnects.
  Manager m{[this] {
    TransportFactory f = DefaultTransports();
    f.serial = [this](const Config&) -> Result<std::unique_ptr<Transport>> {
      struct Shared : Transport {
        std::shared_ptr<ReadLink> link;
        WriteOutcome Write(std::string_view b) override { return link->Write(b); }
        Status Close() override { return link->Close(); }
        bool HasBlockingRead() const override { return true; }
        Result<size_t> Read(char* buf, size_t cap) override { return link->Read(buf, cap); }
      };
      auto t = std::make_unique<Shared>();
      t->link = link;
      return std::unique_ptr<Transport>(std::move(t));
    };
    return f;
  }()};

  std::string bound() {
    // The port name is not used, because the fake serial open ignores the config.
    auto id = m.CreateSession({.Protocol = "zolva", .Kind = "serial", .Port = "/dev/ttyFAKE"});
    EXPECT_TRUE(id.ok()) << id.message();
    return *id;
  }
  // The generation is passed to EnableProtocol, and it is also used to show that detaching does
  // not reconnect.
  uint64_t generation(const std::string& id) { return m.SessionSnapshot(id)->Generation; }
};

TEST_F(LegacyBindingTest, WhichConfigurationsMayCarryTheBinding) {
  struct Case {
    std::string protocol, kind, error;
  };
  // The binding is allowed on serial, BLE and loopback, and refused on the simulated kinds. The
  // protocol name is case-sensitive, and unknown names are refused.
  std::vector<Case> cases = {
      {"zolva", "serial", ""},
      {"zolva", "ble", ""},
      {"zolva", "loopback", ""},
      {"zolva", "sim-at", "ZOLVA requires serial/BLE connection"},
      {"zolva", "sim-binary", "ZOLVA requires serial/BLE connection"},
      {"ZOLVA", "serial", "unsupported protocol binding"},
      {"modbus", "loopback", "unsupported protocol binding"},
  };
  auto plain = m.CreateSession({.Kind = "loopback"});
  ASSERT_TRUE(plain.ok());
  for (const auto& c : cases) {
    auto id = m.CreateSession({.Protocol = c.protocol, .Kind = c.kind});
    // Editing an existing session with the same config must give the same verdict as creating one.
    Status up = m.UpdateSession(*plain, {.Protocol = c.protocol, .Kind = c.kind});
    if (c.error.empty()) {
      EXPECT_TRUE(id.ok()) << c.kind << ": " << id.message();
      EXPECT_TRUE(up.ok()) << c.kind << ": " << up.message();
    } else {
      // If creation unexpectedly succeeds, the empty string makes the comparison fail and show the
      // expected error.
      EXPECT_EQ(id.ok() ? "" : id.message(), c.error) << c.protocol << "/" << c.kind;
      EXPECT_EQ(up.message(), c.error) << c.protocol << "/" << c.kind;
    }
  }
}

TEST_F(LegacyBindingTest, BoundSessionLogsButRefusesEveryWriteJobAndPackage) {
  std::string id = bound();
  ASSERT_TRUE(m.Connect(id).ok());
  uint64_t gen = generation(id);
  {
    std::lock_guard<std::mutex> lk(link->mu);
    link->incoming.push_back("hello");
  }
  // Five bytes of "hello" count as received, so the binding does not stop reception.
  ASSERT_TRUE(Eventually([&] { return m.SessionSnapshot(id)->RX == 5; }));

  EXPECT_EQ(m.Send(id, {.Text = "x"}).message(),
            "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before raw "
            "sending");
  EXPECT_EQ(m.StartJob(id, {.Instructions = {{.Text = "x"}}}).message(),
            "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before "
            "scripted sending");
  // A 64-character id is used so the package request passes the id check and reaches the
  // legacy-binding refusal.
  auto enabled = m.EnableProtocol(id, std::string(64, 'a'), ExamplePackage("binary.json"), gen);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.message(), "detach legacy protocol first");
  // None of the refused operations wrote to the link.
  EXPECT_EQ(link->writes(), 0u);
  EXPECT_EQ(m.SessionSnapshot(id)->TX, 0u);
  auto state = m.ProtocolState(id);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->LegacyProtocol, "zolva");
  EXPECT_FALSE(state->Enabled);
  // Stopping a plan is allowed while bound.
  EXPECT_TRUE(m.StopZolvaPlan(id).ok());

  // Detaching clears the marker and nothing else: still connected on the same generation.
  ASSERT_TRUE(m.UnbindZolva(id).ok());
  auto snap = m.SessionSnapshot(id);
  EXPECT_EQ(snap->Config.Protocol, "");
  EXPECT_EQ(snap->State, "connected");
  EXPECT_EQ(snap->Generation, gen);
  EXPECT_EQ(link->writes(), 0u);  // detaching sends nothing
  EXPECT_TRUE(m.Send(id, {.Text = "x"}).ok());
  EXPECT_EQ(link->writes(), 1u);
  // The generation is unchanged, so the value read before detaching is still accepted.
  auto now = m.EnableProtocol(id, std::string(64, 'a'), ExamplePackage("binary.json"), gen);
  EXPECT_TRUE(now.ok()) << now.message();
  // The engine stays with the session, so stopping a plan still succeeds.
  EXPECT_TRUE(m.StopZolvaPlan(id).ok());
}

TEST_F(LegacyBindingTest, UnboundSessions) {
  auto id = m.CreateSession({.Kind = "loopback"});
  ASSERT_TRUE(id.ok());
  // Stopping a plan is refused on a session that was never bound.
  EXPECT_EQ(m.StopZolvaPlan(*id).message(), "ZOLVA is not bound");
  auto before = m.SessionConfig(*id);
  // Detaching an unbound session succeeds and leaves its config equal to before.
  EXPECT_TRUE(m.UnbindZolva(*id).ok());
  EXPECT_EQ(*m.SessionConfig(*id), *before);
  EXPECT_EQ(m.UnbindZolva("session-99").message(), "session not found");
  EXPECT_EQ(m.StopZolvaPlan("session-99").message(), "session not found");

  // Binding by editing makes the engine; editing the binding away keeps it.
  ASSERT_TRUE(m.UpdateSession(*id, {.Protocol = "zolva", .Kind = "loopback"}).ok());
  ASSERT_TRUE(m.UpdateSession(*id, {.Kind = "loopback"}).ok());
  EXPECT_TRUE(m.StopZolvaPlan(*id).ok());
}

TEST_F(LegacyBindingTest, ProtocolPreferenceIsStoredOnlyWhenWellFormed) {
  auto id = m.CreateSession({.Kind = "loopback"});
  ASSERT_TRUE(id.ok());
  const std::string hex(64, 'c'), hash(64, 'd');
  const std::string pairText =
      "protocol preference requires both lowercase64hex candidateID and reviewedHash, or both "
      "empty";
  // The refused pairs are: one side empty, a 63-character id, and an uppercase id. After each
  // refusal the stored id stays empty.
  for (const auto& [cid, h] : std::vector<std::pair<std::string, std::string>>{
           {hex, ""}, {"", hash}, {hex.substr(1), hash}, {std::string(64, 'C'), hash}}) {
    EXPECT_EQ(m.SetProtocolPreference(*id, cid, h).message(), pairText);
    EXPECT_EQ(m.SessionConfig(*id)->ProtocolCandidateID, "");
  }
  EXPECT_EQ(m.SetProtocolPreference("session-99", hex, hash).message(), "session not found");
  ASSERT_TRUE(m.SetProtocolPreference(*id, hex, hash).ok());
  EXPECT_EQ(m.SessionConfig(*id)->ProtocolCandidateID, hex);
  EXPECT_EQ(m.SessionConfig(*id)->ProtocolReviewedHash, hash);
  // Both empty is accepted and clears the stored preference.
  ASSERT_TRUE(m.SetProtocolPreference(*id, "", "").ok());
  EXPECT_EQ(m.SessionConfig(*id)->ProtocolCandidateID, "");
}

}  // namespace
}  // namespace tw::core
