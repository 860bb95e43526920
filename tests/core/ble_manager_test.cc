// The BLE manager on an in-process fake central: scanning, the gate, connecting, discovery
// and its cache, writes in pieces, and disconnection with confirmation.
#include "core/ble_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "ble_fake_central.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeCentral;
using testing::FakeChar;
using testing::FakePeripheral;
using testing::kNUS;
using testing::kNUSNotify;
using testing::kNUSWrite;

// kMac is the lower-case form the fake central registers the device under, and the form passed to
// its linkLost hook.
const char kMac[] = "aa:bb:cc:00:00:01";
// kShown is the upper-case form the manager reports from scans and resolved configs; configs given
// in lower case or with spaces are matched to the same device.
const char kShown[] = "AA:BB:CC:00:00:01";
// The exact text that both a Close whose disconnect is never confirmed and every later connect or
// discovery of that address return, until the stack confirms.
const char kPending[] =
    "BLE disconnect confirmation pending; wait for OS to finish disconnecting before retrying";

// Collects what the manager hands to a session.
struct Link {
  // Guards both fields so a callback running on another thread and the test's reads do not race;
  // losses() takes it, while the direct reads of received happen only after synchronous
  // deliveries.
  std::mutex mu;
  std::string received;
  std::vector<std::string> lost;
  // Appends each delivered chunk, so several notifications read back as one concatenated string;
  // the lambda captures this, so the Link must outlive the transport holding it.
  RxCallback rx() {
    return [this](std::string_view b) {
      std::lock_guard<std::mutex> lk(mu);
      received.append(b);
    };
  }
  // Records each loss message in arrival order; tests expect exactly {"BLE disconnected"} for a
  // dropped link and nothing for a requested close or a failed setup.
  BLEManager::LostCallback onLost() {
    return [this](const Error& e) {
      std::lock_guard<std::mutex> lk(mu);
      lost.push_back(e.message());
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> losses() {
    std::lock_guard<std::mutex> lk(mu);
    return lost;
  }
};

class BLEManagerTest : public ::testing::Test {
 protected:
  // The initialiser is replaced in SetUp; MisbehavingPeripherals calls SetUp again per case, so
  // every case gets a fresh central, manager and device.
  std::shared_ptr<FakeCentral> central = std::make_shared<FakeCentral>();
  std::shared_ptr<BLEManager> ble;
  std::shared_ptr<FakePeripheral> dev;
  std::shared_ptr<FakeChar> rxChar, txChar;

  void SetUp() override {
    central = std::make_shared<FakeCentral>();
    // The waits are shortened so gate timeouts, disconnect confirmations and scans in these tests
    // end within milliseconds.
    BLETimings t;
    t.gateWait = 200ms;
    t.confirmWait = 150ms;
    t.refreshScanSeconds = 1;
    t.stopRetry = 1ms;
    t.scanSecond = 20ms;
    ble = BLEManager::Create(central, t);
    // A Nordic UART device whose RX characteristic writes without response only.
    dev = central->add(kMac, "uart", -40);
    // One service with a write characteristic (rxChar) and a notify characteristic (txChar), the
    // pair the manager must find when the config names no UUIDs.
    auto s = dev->add(kNUS);
    rxChar = s->add(kNUSWrite, 0x04);
    txChar = s->add(kNUSNotify, 0x10);
  }

  // Fills in only the kind and address, leaving the service and channel UUIDs empty, so connect
  // has to choose the channel itself.
  Config config(std::string address = kShown) {
    Config c;
    c.Kind = "ble";
    c.BLEAddress = std::move(address);
    return c;
  }
  // With the default Background token, only the gate's own gateWait limit can end a wait; tests
  // pass their own token to cancel earlier.
  Result<std::unique_ptr<Transport>> open(Link& link, const Config& c,
                                          CancelToken token = CancelToken::Background()) {
    return ble->connect(token, link.rx(), link.onLost(), c);
  }
};

// The range check runs before the radio is enabled: 0, 31 and -1 all fail while enables stays 0.
TEST_F(BLEManagerTest, ScanChecksRangeOrdersAndRemembersAddresses) {
  for (int64_t s : {0, 31, -1})
    EXPECT_EQ(ble->ScanBLE(s).message(), "scan duration must be 1..30 seconds");
  EXPECT_EQ(central->enables, 0);

  central->add("aa:bb:cc:00:00:03", "weak-b", -70);
  central->add("aa:bb:cc:00:00:02", "weak-a", -70);
  // Results come strongest RSSI first, then by address: uart at -40 leads, then 02 before 03, both
  // at -70.
  auto found = ble->ScanBLE(2);
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_EQ(found->size(), 3u);
  EXPECT_EQ((*found)[0].Address, kShown);
  EXPECT_EQ((*found)[0].Name, "uart");
  EXPECT_EQ((*found)[1].Address, "AA:BB:CC:00:00:02");  // equal RSSI: by address
  EXPECT_EQ((*found)[2].Name, "weak-b");
  EXPECT_FALSE(ble->gate().held());

  // A remembered address connects without a refresh scan.
  Link link;
  // The padded lower-case address is trimmed and matched to the scanned 02 device, so scans stays
  // at 1; the connect still fails later because 02 has no services.
  auto t = open(link, config(" aa:bb:cc:00:00:02 "));
  EXPECT_EQ(central->scans, 1);
  EXPECT_FALSE(t.ok());  // it has no services
}

TEST_F(BLEManagerTest, StopIsRetriedAndItsFailureReported) {
  // Two refused stops and one that succeeds make three stop calls, showing that the stop is
  // retried until it succeeds.
  central->stopFailures = 2;
  ASSERT_TRUE(ble->ScanBLE(1).ok());
  EXPECT_EQ(central->stops, 3);

  // When every stop is refused, the error is prefixed with "stop BLE scan: " and the gate is still
  // released.
  central->stopFailures = 100;
  central->endOnFailedStop = true;
  EXPECT_EQ(ble->ScanBLE(1).message(), "stop BLE scan: stop refused");
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEManagerTest, EnableFailureIsRememberedAndRepeated) {
  // The same wrapped error comes back from scan, discovery and connect while enables stays 1, so
  // the first enable failure is kept and returned again without asking the central.
  central->enableError = Error("org.bluez.Error.NotReady: no adapter");
  const std::string want =
      "enable BLE; check Bluetooth power and app permission: org.bluez.Error.NotReady: no adapter";
  Link link;
  EXPECT_EQ(ble->ScanBLE(1).message(), want);
  EXPECT_EQ(ble->DiscoverBLE(kShown).message(), want);
  EXPECT_EQ(open(link, config()).message(), want);
  EXPECT_EQ(central->enables, 1);
  EXPECT_EQ(central->connects, 0);
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEManagerTest, NordicUARTWithEmptyChannelConfiguration) {
  Link link;
  auto t = open(link, config());
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(central->scans, 1);  // refresh scan for the unknown address
  // The resolved config carries the UUIDs chosen by discovery; WriteWithoutResponse is true
  // because rxChar allows only writes without response.
  auto resolved = (*t)->ResolvedConfig();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->ServiceUUID, kNUS);
  EXPECT_EQ(resolved->WriteUUID, kNUSWrite);
  EXPECT_EQ(resolved->NotifyUUID, kNUSNotify);
  EXPECT_TRUE(resolved->WriteWithoutResponse);
  EXPECT_EQ(resolved->BLEAddress, kShown);

  // The notification reaches link.received before notify returns, which is why the test can read
  // it without waiting.
  txChar->notify("hello");
  EXPECT_EQ(link.received, "hello");

  // 45 bytes go out as 20 + 20 + 5, without response.
  std::string payload(45, 'x');
  // Cycling a..z makes every piece's content distinct, so a misplaced split would show in the
  // substr checks.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>('a' + i % 26);
  WriteOutcome w = (*t)->Write(payload);
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.count, 45);
  // 45 bytes in 20-byte pieces: offsets 0, 20 and 40, the last piece 5 bytes long.
  ASSERT_EQ(rxChar->writes.size(), 3u);
  EXPECT_EQ(rxChar->writes[0].first, payload.substr(0, 20));
  EXPECT_EQ(rxChar->writes[1].first, payload.substr(20, 20));
  EXPECT_EQ(rxChar->writes[2].first, payload.substr(40));
  // The flag is false for a write without response; in the session test a kPropWrite
  // characteristic records true.
  EXPECT_FALSE(rxChar->writes[0].second);

  // A second session on the same address is refused.
  Link other;
  // Differently spaced and cased, this still names the held device, so the second session is
  // refused.
  EXPECT_EQ(open(other, config(" aa:bb:cc:00:00:01")).message(),
            "BLE device already connected in another session");

  // Discovery while the session holds the device answers from the cache, without the radio.
  auto services = ble->DiscoverBLE(kShown);
  ASSERT_TRUE(services.ok()) << services.message();
  ASSERT_EQ(services->size(), 1u);
  EXPECT_EQ((*services)[0].UUID, kNUS);
  ASSERT_EQ((*services)[0].Candidates.size(), 1u);
  EXPECT_EQ((*services)[0].Candidates[0].Profile, "Nordic UART Service");
  // connects is still 1, the session's own connect, which proves discovery did not touch the
  // radio.
  EXPECT_EQ(central->connects, 1);

  // A requested close does not fail the session.
  EXPECT_TRUE((*t)->Close().ok());
  // A requested close does not call the session's lost callback.
  EXPECT_TRUE(link.losses().empty());
  EXPECT_EQ(central->disconnects, 1);
  EXPECT_TRUE((*t)->Close().ok());  // a stale identity: nothing more happens
  EXPECT_EQ(central->disconnects, 1);
  // The gate is free after a close, whether the close disconnected or did nothing.
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEManagerTest, DiscoverConnectsOnlyForTheCallAndCachesTheResult) {
  // Without a session, discovery connects for the call and disconnects afterwards: one of each.
  auto services = ble->DiscoverBLE(kShown);
  ASSERT_TRUE(services.ok()) << services.message();
  EXPECT_EQ(central->connects, 1);
  EXPECT_EQ(central->disconnects, 1);
  // An empty address is rejected with this message.
  EXPECT_EQ(ble->DiscoverBLE("").message(), "select a BLE device address");

  Link link;
  ASSERT_TRUE(open(link, config()).ok());
  // A drop reported by the central reaches the session's lost callback with the fixed text.
  central->linkLost(kMac);
  EXPECT_EQ(link.losses(), std::vector<std::string>{"BLE disconnected"});
  // Once the link is gone, discovery uses the radio again.
  ASSERT_TRUE(ble->DiscoverBLE(kShown).ok());
  // Three connects: the first discovery, the session, and this discovery, which no longer has a
  // cached answer for a held link.
  EXPECT_EQ(central->connects, 3);
}

TEST_F(BLEManagerTest, UnseenAddress) {
  // The device stops advertising, so the refresh scan for the unknown address cannot find it and
  // no connect is attempted.
  dev->advertises = false;
  Link link;
  EXPECT_EQ(open(link, config()).message(),
            "saved BLE device was not seen during a 5-second refresh scan; wake the device, scan "
            "again and select its current address");
  // A whitespace-only address is treated as empty; connects stays 0 across both attempts.
  EXPECT_EQ(open(link, config("  ")).message(), "select a BLE device address");
  EXPECT_EQ(central->connects, 0);
}

TEST_F(BLEManagerTest, GateWaitsAreLimitedAndEndedByCancellation) {
  // The test holds the gate itself, so scan and discovery each wait the full 200ms gateWait and
  // fail with the deadline text.
  auto held = ble->gate().acquire(CancelToken::Background());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(ble->ScanBLE(1).message(),
            "waiting for previous BLE operation: context deadline exceeded");
  EXPECT_EQ(ble->DiscoverBLE(kShown).message(),
            "waiting for previous BLE operation: context deadline exceeded");

  // Cancelling after 20ms, well inside gateWait, ends the connect's wait with "context canceled"
  // instead of the deadline text.
  CancelSource attempt = WithCancel(CancelToken::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    attempt.cancel();
  });
  Link link;
  EXPECT_EQ(open(link, config(), attempt.token).message(),
            "waiting for previous BLE operation: context canceled");
  canceller.join();

  // Releasing twice gives the token back once.
  (*held)();
  (*held)();
  auto again = ble->gate().acquire(CancelToken::Background());
  ASSERT_TRUE(again.ok());
  // waitContext fails with the deadline text while the gate is held.
  EXPECT_EQ(ble->gate().waitContext(CancelToken::Background()).message(),
            "waiting for previous BLE operation: context deadline exceeded");
  (*again)();
  EXPECT_TRUE(open(link, config()).ok());
}

TEST_F(BLEManagerTest, LinkLostWhileDiscovering) {
  // onDiscover runs during service discovery; dropping the link there tests a loss in the middle
  // of setup.
  dev->services[0]->onDiscover = [&] { central->linkLost(kMac); };
  Link link;
  EXPECT_EQ(open(link, config()).message(), "BLE device disconnected while discovering channels");
  // The session heard of it at once; the lost device was not disconnected again.
  EXPECT_EQ(link.losses(), std::vector<std::string>{"BLE disconnected"});
  // The device that was lost is not disconnected again, and the gate is still released.
  EXPECT_EQ(central->disconnects, 0);
  EXPECT_FALSE(ble->gate().held());

  // The link drops and the call it broke fails: the loss is what the user learns of.
  dev->services[0]->onDiscover = [&] {
    central->linkLost(kMac);
    // The characteristics call also fails after the drop, but the connect reports the loss, not
    // this error.
    dev->services[0]->charsError = Error("org.freedesktop.DBus.Error.UnknownObject");
  };
  Link broken;
  EXPECT_EQ(open(broken, config()).message(), "BLE device disconnected while discovering channels");
  EXPECT_EQ(central->disconnects, 0);

  // With the hooks cleared, the address can be connected again: an earlier loss leaves nothing
  // blocking it.
  dev->services[0]->onDiscover = nullptr;
  dev->services[0]->charsError = {};
  Link next;
  EXPECT_TRUE(open(next, config()).ok());
}

// A misbehaving peripheral or stack ends with the fixed text, disconnects what it connected
// and leaves the gate free.
TEST_F(BLEManagerTest, MisbehavingPeripherals) {
  const std::string noMatch =
      "no verified write + notify/indicate pair in the same service matches this "
      "configuration; discover services and select the device's documented UART UUIDs";
  // Each case changes the fresh fixture in one way and names the exact connect error it expects.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no services", [&] { dev->services.clear(); }, noMatch},
      {"properties unknown", [&] { rxChar->props.reset(); }, noMatch},
      {"duplicate characteristic", [&] { dev->services[0]->chars.push_back(rxChar); },
       "2 possible BLE channels match; discover services and explicitly select service, write "
       "and notify UUIDs"},
      {"services fail", [&] { dev->servicesError = Error("le-connection-abort-by-local"); },
       "le-connection-abort-by-local"},
      {"characteristics fail", [&] { dev->services[0]->charsError = Error("Not connected"); },
       "Not connected"},
      {"subscribe fails", [&] { txChar->subscribeError = Error("Notify not permitted"); },
       "subscribe notify/indicate characteristic: Notify not permitted"},
  };
  for (const auto& c : cases) {
    // Rebuilds central, manager and device so no case sees changes left by the one before.
    SetUp();
    c.arrange();
    Link link;
    auto t = open(link, config());
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_EQ(t.message(), c.want) << c.name;
    // Equal counts mean whatever was connected was disconnected again: 0 and 0 when nothing
    // connected, 1 and 1 otherwise.
    EXPECT_EQ(central->connects, central->disconnects) << c.name;
    // Setup failures are returned from connect and never reported as link losses.
    EXPECT_TRUE(link.losses().empty()) << c.name;
    EXPECT_FALSE(ble->gate().held()) << c.name;
  }

  // Runs on the last case's fixture; the connect error is returned unwrapped before discovery is
  // reached.
  central->connectError = Error("Page timeout");
  Link link;
  EXPECT_EQ(open(link, config()).message(), "Page timeout");
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEManagerTest, WritesStopAtTheFirstBadPiece) {
  Link link;
  auto t = open(link, config());
  ASSERT_TRUE(t.ok());
  int calls = 0;
  // The second piece reports 7 bytes: 20 from the first piece plus 7 gives count 27, and the third
  // piece is never written.
  rxChar->report = [&](size_t n) -> int64_t { return ++calls == 2 ? 7 : static_cast<int64_t>(n); };
  WriteOutcome w = (*t)->Write(std::string(45, 'z'));
  EXPECT_EQ(w.status.message(), "short BLE write");
  EXPECT_EQ(w.count, 27);
  EXPECT_EQ(rxChar->writes.size(), 2u);

  rxChar->report = nullptr;
  // A failing first piece returns the characteristic's error unchanged, with nothing counted.
  rxChar->writeError = Error("Operation failed with ATT error: 0x0e");
  w = (*t)->Write("abc");
  EXPECT_EQ(w.status.message(), "Operation failed with ATT error: 0x0e");
  EXPECT_EQ(w.count, 0);

  rxChar->writeError = {};
  // An empty payload succeeds with count 0.
  w = (*t)->Write("");
  EXPECT_TRUE(w.status.ok());
  EXPECT_EQ(w.count, 0);
}

TEST_F(BLEManagerTest, UnconfirmedDisconnectBlocksTheAddressUntilConfirmed) {
  Link link;
  auto t = open(link, config());
  ASSERT_TRUE(t.ok());
  // With confirmation off, Close returns kPending, and the address is refused for connect and
  // discovery alike, while the gate stays free.
  central->confirmDisconnects = false;
  EXPECT_EQ((*t)->Close().message(), kPending);
  Link again;
  EXPECT_EQ(open(again, config()).message(), kPending);
  EXPECT_EQ(ble->DiscoverBLE(kShown).message(), kPending);
  EXPECT_FALSE(ble->gate().held());

  // The stack confirms late; nothing reaches the closed session and the address is free.
  central->confirmDisconnects = true;
  // The late drop acts as the confirmation: the closed session hears nothing and the address can
  // be connected again.
  central->linkLost(kMac);
  EXPECT_TRUE(link.losses().empty());
  EXPECT_TRUE(open(again, config()).ok());
}

TEST_F(BLEManagerTest, RefusedDisconnect) {
  Link link;
  auto t = open(link, config());
  ASSERT_TRUE(t.ok());
  // A refused disconnect is prefixed "BLE disconnect: " and still frees the gate.
  central->disconnectError = Error("org.bluez.Error.Failed");
  EXPECT_EQ((*t)->Close().message(), "BLE disconnect: org.bluez.Error.Failed");
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEManagerTest, CloseWhileTheGateIsBusyFinishesLater) {
  Link link;
  auto t = open(link, config());
  ASSERT_TRUE(t.ok());
  // Close cannot take the gate within gateWait and fails, with no disconnect issued yet.
  auto held = ble->gate().acquire(CancelToken::Background());
  ASSERT_TRUE(held.ok());
  EXPECT_EQ((*t)->Close().message(),
            "waiting for previous BLE operation: context deadline exceeded");
  EXPECT_EQ(central->disconnects, 0);
  (*held)();
  // After the gate is released the disconnect still happens without a further call; the test polls
  // for up to 200 × 5ms = 1s.
  for (int i = 0; i < 200 && central->disconnects == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(central->disconnects, 1);
  EXPECT_TRUE(link.losses().empty());
}

}  // namespace
}  // namespace tw::core
