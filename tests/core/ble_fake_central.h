// An in-process BLE central for the BLE manager's tests: peripherals with services and
// characteristics the test builds, and hooks for a misbehaving stack.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ble_central.h"

namespace tw::core::testing {

// A characteristic that records each write and fails as the test sets; notify() delivers bytes to
// the subscribed callback.
struct FakeChar : CentralCharacteristic {
  std::string uuid;
  std::optional<uint8_t> props;  // nullopt: the stack cannot tell
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> writes;  // piece, with response
  // Count reported for a piece of n bytes; nullptr reports n.
  std::function<int64_t(size_t)> report;
  // A non-ok writeError fails every Write before anything is recorded; subscribeError likewise
  // fails Subscribe and leaves onData unchanged.
  Status writeError;
  Status subscribeError;
  std::function<void(std::string_view)> onData;

  FakeChar(std::string u, std::optional<uint8_t> p) : uuid(std::move(u)), props(p) {}
  std::string UUID() const override { return uuid; }
  Result<uint8_t> Properties() override {
    if (!props) return Error("properties unavailable");
    return *props;
  }
  Result<int64_t> Write(std::string_view bytes, bool withResponse) override {
    // mu guards writes and onData between the thread that writes and the test thread.
    std::lock_guard<std::mutex> lk(mu);
    if (!writeError.ok()) return writeError.error();
    writes.emplace_back(std::string(bytes), withResponse);
    // report lets a test return a count other than the piece size.
    return report ? report(bytes.size()) : static_cast<int64_t>(bytes.size());
  }
  Status Subscribe(std::function<void(std::string_view)> cb) override {
    std::lock_guard<std::mutex> lk(mu);
    if (!subscribeError.ok()) return subscribeError;
    onData = std::move(cb);
    return {};
  }
  void notify(std::string_view bytes) {
    // The callback is copied under the lock and called outside it, so a callback that writes or
    // subscribes here does not deadlock on mu.
    std::function<void(std::string_view)> cb;
    {
      std::lock_guard<std::mutex> lk(mu);
      cb = onData;
    }
    if (cb) cb(bytes);
  }
};

struct FakeService : CentralService {
  std::string uuid;
  std::vector<std::shared_ptr<FakeChar>> chars;
  Status charsError;
  std::function<void()> onDiscover;  // runs when the characteristics are read

  explicit FakeService(std::string u) : uuid(std::move(u)) {}
  std::string UUID() const override { return uuid; }
  Result<std::vector<std::shared_ptr<CentralCharacteristic>>> Characteristics() override {
    // The hook runs before the error check, so it runs even when the call then fails.
    if (onDiscover) onDiscover();
    if (!charsError.ok()) return charsError.error();
    // Converts to base-class pointers; the test still reaches the same FakeChar objects through
    // chars.
    return std::vector<std::shared_ptr<CentralCharacteristic>>(chars.begin(), chars.end());
  }
  std::shared_ptr<FakeChar> add(std::string u, std::optional<uint8_t> p) {
    chars.push_back(std::make_shared<FakeChar>(std::move(u), p));
    return chars.back();
  }
};

// With advertises false, scans skip the peripheral but Connect still finds it by mac.
struct FakePeripheral {
  BLEAddr addr;
  std::string name;
  int16_t rssi = -50;
  bool advertises = true;
  std::vector<std::shared_ptr<FakeService>> services;
  Status servicesError;

  std::shared_ptr<FakeService> add(std::string uuid) {
    services.push_back(std::make_shared<FakeService>(std::move(uuid)));
    return services.back();
  }
};

class FakeCentral : public BLECentral {
 public:
  Status enableError;
  Status connectError;
  Status disconnectError;
  bool confirmDisconnects = true;  // report the disconnection to the handler
  int stopFailures = 0;            // StopScan fails this many times first
  bool endOnFailedStop = false;    // the scan ends by itself when a stop fails
  // Atomic, so call counts can be read from any thread without mu_.
  std::atomic<int> enables{0}, scans{0}, stops{0}, connects{0}, disconnects{0};

  // Added under mu_ so the list can grow while a scan or Connect copies it.
  std::shared_ptr<FakePeripheral> add(std::string mac, std::string name, int16_t rssi) {
    auto p = std::make_shared<FakePeripheral>();
    p->addr.mac = std::move(mac);
    p->name = std::move(name);
    p->rssi = rssi;
    std::lock_guard<std::mutex> lk(mu_);
    peripherals_.push_back(p);
    return p;
  }

  Status Enable() override {
    // Counts every attempt and returns enableError, which is ok unless a test sets it.
    enables++;
    return enableError;
  }
  void SetConnectionHandler(ConnectionHandler h) override {
    std::lock_guard<std::mutex> lk(mu_);
    handler_ = std::move(h);
  }
  Status Scan(AdvertHandler onAdvert) override {
    scans++;
    std::vector<std::shared_ptr<FakePeripheral>> ps;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The list is copied under the lock and adverts are delivered outside it, so a handler can
      // call back into the central. Resetting stopped_ keeps a stop from an earlier scan from
      // ending this one.
      ps = peripherals_;
      stopped_ = false;
    }
    for (auto& p : ps)
      if (p->advertises) onAdvert(BLEAdvert{p->addr, p->rssi, p->name});
    std::unique_lock<std::mutex> lk(mu_);
    // Blocks until a StopScan sets stopped_, then returns ok even if the stop itself failed.
    cv_.wait(lk, [&] { return stopped_; });
    return {};
  }
  Status StopScan() override {
    stops++;
    std::lock_guard<std::mutex> lk(mu_);
    // With stopFailures = 2, the first two calls fail and the third stops the scan. With
    // endOnFailedStop, the first failed call already ends the scan.
    if (stopFailures > 0) {
      stopFailures--;
      if (endOnFailedStop) {
        stopped_ = true;
        cv_.notify_all();
      }
      return Error("stop refused");
    }
    stopped_ = true;
    cv_.notify_all();
    return {};
  }
  Result<std::shared_ptr<CentralDevice>> Connect(const BLEAddr& addr) override {
    connects++;
    // A set connectError fails Connect before any lookup.
    if (!connectError.ok()) return connectError.error();
    std::shared_ptr<FakePeripheral> p;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // The mac is compared exactly, with no case folding; if two peripherals share a mac, the
      // last one wins.
      for (auto& q : peripherals_)
        if (q->addr.mac == addr.mac) p = q;
    }
    if (!p) return Error("no such device");
    return std::shared_ptr<CentralDevice>(std::make_shared<Device>(this, p));
  }

  // The link to mac drops (or a requested disconnection is confirmed).
  void linkLost(const std::string& mac) {
    ConnectionHandler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      h = handler_;
    }
    // false reports the link as down; the handler is copied out of the lock as in notify.
    if (h) h(mac, false);
  }

 private:
  struct Device : CentralDevice {
    // Raw back-pointer: a Device must not outlive the FakeCentral that made it.
    FakeCentral* central;
    std::shared_ptr<FakePeripheral> p;
    Device(FakeCentral* c, std::shared_ptr<FakePeripheral> q) : central(c), p(std::move(q)) {}
    Result<std::vector<std::shared_ptr<CentralService>>> Services() override {
      if (!p->servicesError.ok()) return p->servicesError.error();
      return std::vector<std::shared_ptr<CentralService>>(p->services.begin(), p->services.end());
    }
    Status Disconnect() override {
      central->disconnects++;
      if (!central->disconnectError.ok()) return central->disconnectError;
      // The handler is called synchronously, before Disconnect returns. With confirmDisconnects
      // false, a requested disconnect is never reported.
      if (central->confirmDisconnects) central->linkLost(p->addr.mac);
      return {};
    }
  };

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; Scan waits on cv_ until StopScan sets it.
  bool stopped_ = false;
  ConnectionHandler handler_;
  std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
};

// The Nordic UART UUIDs, for tests that build peripherals with this fake.
inline constexpr char kNUS[] = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr char kNUSWrite[] = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
inline constexpr char kNUSNotify[] = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

}  // namespace tw::core::testing
