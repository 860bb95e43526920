// The BlueZ central against a mock BlueZ on a private bus: scan, discover, connect with an
// empty channel configuration, write, notifications as RX records, a lost link, reconnect.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/ble_manager.h"
#include "core/ble_system.h"
#include "core/manager.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// Start of every enable-failure message; the tests check only this prefix and the bus name after
// it.
const char kPrefix[] = "enable BLE; check Bluetooth power and app permission: ";

// A child process with piped standard input and output, killed and reaped on every path.
class Child {
 public:
  // quiet: standard error goes to /dev/null.
  explicit Child(std::vector<std::string> args, bool quiet = false) {
    // O_CLOEXEC keeps unused pipe ends out of the exec'd child; descriptors 0 and 1 set by dup2 do
    // not carry the flag, so they stay open. If pipe2 fails, pid_ stays -1 and started() reports
    // false.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    // argv is built before fork, so after fork the child only makes async-signal-safe calls before
    // exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The child is killed if the test process dies without running the destructor, so no daemon
      // or mock outlives a crashed test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], 0);
      dup2(out[1], 1);
      if (quiet) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
      }
      execv(argv[0], argv.data());
      // _exit skips the parent's atexit handlers and stdio buffers copied by fork; 127 signals
      // that exec failed.
      _exit(127);
    }
    // The parent closes the child's ends so that out_ reaches end-of-file when the child exits,
    // instead of staying open through the parent's own copy of the write end.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing in_ first gives the child end-of-file on its input. SIGTERM and waitpid then end and
  // reap it, so no zombie remains.
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line of output, or "" when none came within the time.
  std::string line(std::chrono::milliseconds wait = 10s) {
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      // A timeout, an interrupted call or an error simply loops again; the deadline check above
      // ends the wait.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      // A return of 0 means the child closed its output, so no more lines can arrive.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Skips lines until one starts with prefix.
  std::string lineStarting(const std::string& prefix) {
    for (;;) {
      std::string l = line();
      // An empty line also stops the search, so a timeout (or a blank output line) returns ""
      // instead of looping forever.
      if (l.empty() || l.rfind(prefix, 0) == 0) return l;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// The private bus needs dbus-daemon, and the mock needs python3 with its dbus and gi modules;
// SetUp skips the test when either is missing.
bool Available() {
  return access("/usr/bin/dbus-daemon", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null") == 0;
}

// A private message bus that stands in for the system bus.
class BLEBlueZTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--print-address"},
        /*quiet=*/true);
    ASSERT_TRUE(bus_->started());
    // With --print-address, the daemon's first output line is the address of the new bus.
    std::string address = bus_->line();
    ASSERT_FALSE(address.empty());
    // Sends the central's system-bus connection to the private bus instead of the host's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

  void startMock() {
    mock_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/python3", std::string(TW_SOURCE_DIR) + "/tests/core/ble_mock_bluez.py"});
    // The mock prints "ready" before any test call, so the first scan cannot race its start-up.
    ASSERT_EQ(mock_->line(), "ready");
  }
  void command(const std::string& c) {
    mock_->send(c);
    // lineStarting skips the "write" log lines that may come first; the mock acknowledges a
    // command by echoing it after "done ".
    ASSERT_EQ(mock_->lineStarting("done "), "done " + c);
  }

  // Waits until the session's snapshot satisfies ok.
  static SessionSnapshot await(Manager& m, const std::string& id,
                               const std::function<bool(const SessionSnapshot&)>& ok) {
    // Polls every 5 ms for up to 10 s and returns the last snapshot even if ok never held, so the
    // caller's EXPECT shows the real value.
    auto until = std::chrono::steady_clock::now() + 10s;
    SessionSnapshot s = *m.SessionSnapshot(id);
    while (!ok(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      s = *m.SessionSnapshot(id);
    }
    return s;
  }
  // Joins the hex of the received records only, in record order.
  static std::string rxHex(const SessionSnapshot& s) {
    std::string hex;
    for (const auto& r : s.Records)
      if (r.Direction == "rx") hex += r.Hex;
    return hex;
  }

  std::unique_ptr<Child> bus_;  // declared first: the mock goes before its bus
  std::unique_ptr<Child> mock_;
};

// Lower-case hex, two digits per byte with the high nibble first, matching the mock's write log.
// Received records are compared via Upper because their Hex is upper-case.
std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(BLEBlueZTest, ScanDiscoverConnectWriteNotifyLoseReconnect) {
  startMock();
  auto ble = BLEManager::Create(NewSystemCentral());

  auto found = ble->ScanBLE(1);
  ASSERT_TRUE(found.ok()) << found.message();
  ASSERT_EQ(found->size(), 4u);
  // Results come in the mock's order, so fixed indices name particular devices.
  EXPECT_EQ((*found)[0].Address, "F1:00:00:00:00:01");
  EXPECT_EQ((*found)[0].Name, "uart-sensor");
  EXPECT_EQ((*found)[0].RSSI, -42);
  EXPECT_EQ((*found)[1].Name, "hm-10");
  EXPECT_EQ((*found)[3].Name, "flaky");

  auto services = ble->DiscoverBLE("F1:00:00:00:00:01");
  ASSERT_TRUE(services.ok()) << services.message();
  ASSERT_EQ(services->size(), 2u);
  EXPECT_EQ((*services)[0].UUID, "00001800-0000-1000-8000-00805f9b34fb");
  // The first service has no write + notify pair, so it yields no channel candidate.
  EXPECT_TRUE((*services)[0].Candidates.empty());
  const BLEService& nus = (*services)[1];
  ASSERT_EQ(nus.Details.size(), 2u);
  EXPECT_TRUE(nus.Details[0].Write && nus.Details[0].WriteWithoutResponse);
  EXPECT_TRUE(nus.Details[1].Notify && nus.Details[1].PropertiesKnown);
  ASSERT_EQ(nus.Candidates.size(), 1u);
  EXPECT_EQ(nus.Candidates[0].Profile, "Nordic UART Service");

  Manager m(DefaultTransports(ble));
  Config c;
  c.Kind = "ble";
  // The address is given in lower case while the scan reports upper case; the connection must
  // still find the device.
  c.BLEAddress = "f1:00:00:00:00:01";
  std::string id = *m.CreateSession(c);
  // Service, write and notify are left empty, so Connect must pick the single Nordic UART
  // candidate and fill them into the session's config.
  ASSERT_TRUE(m.Connect(id).ok()) << m.SessionSnapshot(id)->Error;
  SessionSnapshot s = *m.SessionSnapshot(id);
  EXPECT_EQ(s.Config.ServiceUUID, "6e400001-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_EQ(s.Config.WriteUUID, "6e400002-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_EQ(s.Config.NotifyUUID, "6e400003-b5a3-f393-e0a9-e50e24dcca9e");
  EXPECT_FALSE(s.Config.WriteWithoutResponse);

  // 45 bytes leave as 20 + 20 + 5 with response; the device echoes them as notifications.
  std::string payload = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHI";
  ASSERT_TRUE(m.Send(id, SendRequest{payload}).ok());
  const std::string nusWrite = "write F1:00:00:00:00:01 6e400002-b5a3-f393-e0a9-e50e24dcca9e ";
  // The mock logs each piece as "write", the address, the characteristic, "request" for a write
  // with response, and the hex of the piece.
  EXPECT_EQ(mock_->lineStarting("write"), nusWrite + "request " + Hex(payload.substr(0, 20)));
  EXPECT_EQ(mock_->lineStarting("write"), nusWrite + "request " + Hex(payload.substr(20, 20)));
  EXPECT_EQ(mock_->lineStarting("write"), nusWrite + "request " + Hex(payload.substr(40)));
  // RX counts received bytes; 45 means the whole echo has arrived.
  s = await(m, id, [](const SessionSnapshot& v) { return v.RX == 45; });
  EXPECT_EQ(rxHex(s), Upper(Hex(payload)));

  command("notify F1:00:00:00:00:01 0d0a");
  // The notification adds two bytes, taking RX from 45 to 47.
  s = await(m, id, [](const SessionSnapshot& v) { return v.RX == 47; });
  EXPECT_EQ(s.RX, 47u);

  // A second session cannot take the device.
  std::string other = *m.CreateSession(c);
  // Same config in a new session: a device can be connected in only one session at a time.
  EXPECT_EQ(m.Connect(other).message(), "BLE device already connected in another session");

  command("drop F1:00:00:00:00:01");
  s = await(m, id, [](const SessionSnapshot& v) { return v.State == "error"; });
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "BLE disconnected");
  command("notify F1:00:00:00:00:01 ff");
  // A notification sent after the drop must not be counted, so RX stays at 47.
  EXPECT_EQ(m.SessionSnapshot(id)->RX, 47u);

  // The same session reconnects after the error, and the echo of the two bytes takes RX from 47 to
  // 49.
  ASSERT_TRUE(m.Connect(id).ok()) << m.SessionSnapshot(id)->Error;
  ASSERT_TRUE(m.Send(id, SendRequest{"hi"}).ok());
  EXPECT_EQ(mock_->lineStarting("write"), nusWrite + "request 6869");
  s = await(m, id, [](const SessionSnapshot& v) { return v.RX == 49; });
  EXPECT_EQ(s.RX, 49u);

  // The FFE0/FFE1 bridge, named by its 16-bit service UUID, without response.
  Config bridge;
  bridge.Kind = "ble";
  bridge.BLEAddress = "F1:00:00:00:00:02";
  // Short UUIDs in mixed case expand to the 128-bit form, as the WriteUUID check below shows.
  bridge.ServiceUUID = "ffe0";
  bridge.WriteUUID = "FFE1";
  bridge.NotifyUUID = "ffe1";
  bridge.WriteWithoutResponse = true;
  std::string hm = *m.CreateSession(bridge);
  ASSERT_TRUE(m.Connect(hm).ok()) << m.SessionSnapshot(hm)->Error;
  EXPECT_EQ(m.SessionSnapshot(hm)->Config.WriteUUID, "0000ffe1-0000-1000-8000-00805f9b34fb");
  ASSERT_TRUE(m.Send(hm, SendRequest{"AT"}).ok());
  // "command" in the mock's log marks a write without response.
  EXPECT_EQ(mock_->lineStarting("write"),
            "write F1:00:00:00:00:02 0000ffe1-0000-1000-8000-00805f9b34fb command 4154");
  s = await(m, hm, [](const SessionSnapshot& v) { return v.RX == 2; });
  EXPECT_EQ(rxHex(s), "4154");

  // Orderly disconnects are confirmed by the stack and fail no session.
  EXPECT_TRUE(m.Disconnect(id).ok());
  EXPECT_TRUE(m.Disconnect(hm).ok());
  EXPECT_EQ(m.SessionSnapshot(hm)->Error, "");
  EXPECT_EQ(m.SessionSnapshot(id)->State, "disconnected");
  auto again = ble->DiscoverBLE("F1:00:00:00:00:02");
  ASSERT_TRUE(again.ok()) << again.message();
  // After the disconnect, discovery opens the device again and still finds its FFE0/FFE1
  // candidate.
  EXPECT_EQ((*again)[0].Candidates[0].Profile, "FFE0/FFE1 capability pair");
}

TEST_F(BLEBlueZTest, MisbehavingPeripheralsEndWithTheirErrorText) {
  startMock();
  auto ble = BLEManager::Create(NewSystemCentral());
  ASSERT_TRUE(ble->ScanBLE(1).ok());
  std::vector<std::string> lost;
  // Opens a transport directly through connect, without Manager; lost collects the text of each
  // link-lost error.
  auto open = [&](const std::string& address) {
    Config c;
    c.Kind = "ble";
    c.BLEAddress = address;
    return ble->connect(
        CancelToken::Background(), [](std::string_view) {},
        [&](const Error& e) { lost.push_back(e.message()); }, c);
  };

  // No services at all.
  EXPECT_EQ(open("F1:00:00:00:00:03").message(),
            "no verified write + notify/indicate pair in the same service matches this "
            "configuration; discover services and select the device's documented UART UUIDs");
  auto none = ble->DiscoverBLE("F1:00:00:00:00:03");
  ASSERT_TRUE(none.ok()) << none.message();
  EXPECT_EQ(ToJson(*none), "[]");

  // The link drops between reading the services and their characteristics.
  EXPECT_EQ(open("F1:00:00:00:00:04").message(),
            "BLE device disconnected while discovering channels");

  // The gate is free and the good device still connects.
  auto t = open("F1:00:00:00:00:01");
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_TRUE((*t)->Close().ok());
  // Both failed attempts and the closed transport must have released the device gate.
  EXPECT_FALSE(ble->gate().held());

  // Switching the adapter off ends a running scan instead of retrying its stop forever.
  Result<std::vector<BLEDevice>> scan = Error("not run");
  // A 30 s scan runs on its own thread so the main thread can switch the adapter off during it.
  // The 300 ms sleep lets the scan begin first.
  std::thread scanning([&] { scan = ble->ScanBLE(30); });
  std::this_thread::sleep_for(300ms);
  command("power off");
  scanning.join();
  EXPECT_EQ(scan.message(), "Bluetooth adapter powered off");
  EXPECT_FALSE(ble->gate().held());
}

TEST_F(BLEBlueZTest, WithoutBlueZEveryOperationReportsTheEnableFailure) {
  // No mock is started, so the private bus has no org.bluez service. Each operation below must
  // report the same enable failure.
  auto ble = BLEManager::Create(NewSystemCentral());
  auto scan = ble->ScanBLE(1);
  ASSERT_FALSE(scan.ok());
  EXPECT_EQ(scan.message().rfind(kPrefix, 0), 0u) << scan.message();
  EXPECT_NE(scan.message().find("org.bluez"), std::string::npos) << scan.message();
  EXPECT_EQ(ble->DiscoverBLE("F1:00:00:00:00:01").message(), scan.message());

  Manager m(DefaultTransports(ble));
  Config c;
  c.Kind = "ble";
  c.BLEAddress = "F1:00:00:00:00:01";
  std::string id = *m.CreateSession(c);
  EXPECT_EQ(m.Connect(id).message(), scan.message());
  EXPECT_EQ(m.SessionSnapshot(id)->Error, scan.message());

  // No bus at all.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwick-test-bus", 1);
  auto none = BLEManager::Create(NewSystemCentral())->ScanBLE(1);
  EXPECT_EQ(none.message().rfind(kPrefix, 0), 0u) << none.message();
}

}  // namespace
}  // namespace tw::core
