// A "ble" session end to end on the fake central: connect with an empty channel
// configuration, receive, send, lose the link, reconnect.
#include <gtest/gtest.h>

#include <thread>

#include "ble_fake_central.h"
#include "core/ble_manager.h"
#include "core/manager.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeCentral;
using testing::kNUS;
using testing::kNUSNotify;
using testing::kNUSWrite;

// Drives the manager through the Manager and DefaultTransports, so session state and records come
// from the real session code.
TEST(BLESession, ConnectReceiveSendLoseAndReconnect) {
  auto central = std::make_shared<FakeCentral>();
  BLETimings t;
  t.scanSecond = 10ms;
  auto ble = BLEManager::Create(central, t);
  auto dev = central->add("c0:ff:ee:00:00:01", "bridge", -30);
  auto s = dev->add("ffe0");
  // A single characteristic that both writes and notifies, so the chosen write and notify UUIDs
  // are the same.
  auto ffe1 = s->add("ffe1", kPropWrite | kPropNotify);
  // This device's address is never configured, so it is only a second device present on the
  // central.
  auto other = central->add("c0:ff:ee:00:00:02", "nus", -30);
  auto nus = other->add(kNUS);
  nus->add(kNUSWrite, kPropWrite);
  nus->add(kNUSNotify, kPropNotify);

  Manager m(DefaultTransports(ble));
  Config c;
  c.Kind = "ble";
  c.Name = "bridge";
  c.BLEAddress = "C0:FF:EE:00:00:01";
  auto id = m.CreateSession(c);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(m.Connect(*id).ok());
  auto snap = *m.SessionSnapshot(*id);
  EXPECT_EQ(snap.State, "connected");
  // The short UUIDs given to the fake come back in full 128-bit form in the resolved config.
  EXPECT_EQ(snap.Config.ServiceUUID, "0000ffe0-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(snap.Config.WriteUUID, "0000ffe1-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(snap.Config.NotifyUUID, snap.Config.WriteUUID);
  // The characteristic offers kPropWrite, so writes use responses and the recorded flag below is
  // true.
  EXPECT_FALSE(snap.Config.WriteWithoutResponse);

  // The notification arrives before the send, so the rx record takes sequence order ahead of the
  // tx record.
  ffe1->notify("OK\r\n");
  ASSERT_TRUE(m.Send(*id, SendRequest{"AT", "text", "utf8", "crlf"}).ok());
  ASSERT_EQ(ffe1->writes.size(), 1u);
  // Sending "AT" with CRLF puts the bytes AT\r\n in one write.
  EXPECT_EQ(ffe1->writes[0].first, "AT\r\n");
  EXPECT_TRUE(ffe1->writes[0].second);
  snap = *m.SessionSnapshot(*id);
  ASSERT_EQ(snap.Records.size(), 2u);
  EXPECT_EQ(snap.Records[0].Direction, "rx");
  // 4F4B0D0A is the hex of the notified OK\r\n.
  EXPECT_EQ(snap.Records[0].Hex, "4F4B0D0A");
  EXPECT_EQ(snap.Records[1].Direction, "tx");

  // A second session cannot take the same device.
  auto second = m.CreateSession(c);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(m.Connect(*second).message(), "BLE device already connected in another session");
  // A refused connect leaves the second session in the error state.
  EXPECT_EQ(m.SessionSnapshot(*second)->State, "error");

  // The drop moves the session to error with the manager's loss text; later notifications are not
  // recorded.
  central->linkLost("c0:ff:ee:00:00:01");
  snap = *m.SessionSnapshot(*id);
  EXPECT_EQ(snap.State, "error");
  EXPECT_EQ(snap.Error, "BLE disconnected");
  ffe1->notify("late");  // a notification after the link dropped leaves no trace
  EXPECT_EQ(m.SessionSnapshot(*id)->Records.size(), 2u);

  const uint64_t before = snap.Generation;
  ASSERT_TRUE(m.Connect(*id).ok());
  snap = *m.SessionSnapshot(*id);
  EXPECT_EQ(snap.State, "connected");
  // Failing left the generation unchanged, so the reconnect advances it by exactly one.
  EXPECT_EQ(snap.Generation, before + 1);
  ffe1->notify("again");
  EXPECT_EQ(m.SessionSnapshot(*id)->Records.size(), 3u);

  ASSERT_TRUE(m.Disconnect(*id).ok());
  EXPECT_EQ(m.SessionSnapshot(*id)->State, "disconnected");
  // Two connects against one disconnect: the dropped first link was never disconnected, only the
  // final one.
  EXPECT_EQ(central->connects, central->disconnects + 1);  // the lost link needed no close
  EXPECT_FALSE(ble->gate().held());
}

// Disconnect while the BLE link is being opened: the attempt is cancelled and the device the
// manager had connected is disconnected again.
TEST(BLESession, DisconnectWhileConnecting) {
  auto central = std::make_shared<FakeCentral>();
  BLETimings t;
  t.scanSecond = 10ms;
  auto ble = BLEManager::Create(central, t);
  auto dev = central->add("c0:ff:ee:00:00:01", "bridge", -30);
  auto s = dev->add("ffe0");
  s->add("ffe1", kPropWrite | kPropNotify);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, go = false;
  // Discovery blocks here until the test sets go; entered tells the test that the connect is
  // mid-discovery.
  s->onDiscover = [&] {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return go; });
  };

  Manager m(DefaultTransports(ble));
  Config c;
  c.Kind = "ble";
  c.BLEAddress = "C0:FF:EE:00:00:01";
  std::string id = *m.CreateSession(c);
  Status connected;
  std::thread connecting([&] { connected = m.Connect(id); });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  // Disconnect returns while the connect thread is still blocked inside discovery.
  ASSERT_TRUE(m.Disconnect(id).ok());
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
  connecting.join();
  // The released connect sees the cancellation and fails, and the device it had connected is
  // disconnected once.
  EXPECT_EQ(connected.message(), "connection cancelled");
  EXPECT_EQ(m.SessionSnapshot(id)->State, "disconnected");
  EXPECT_EQ(central->connects, 1);
  EXPECT_EQ(central->disconnects, 1);
  EXPECT_FALSE(ble->gate().held());
}

}  // namespace
}  // namespace tw::core
