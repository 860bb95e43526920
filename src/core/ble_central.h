// The Bluetooth LE central the BLE manager runs on: a small interface over the operating
// system's stack, so tests can put an in-process fake in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::core {

// A peripheral address as the stack needs it to connect.
struct BLEAddr {
  std::string mac;  // "AA:BB:CC:DD:EE:FF"
  bool random = false;
};

struct BLEAdvert {
  BLEAddr addr;
  int16_t rssi = 0;
  std::string name;
};

class CentralCharacteristic {
 public:
  virtual ~CentralCharacteristic() = default;
  // The UUID in any of the 16-, 32- or 128-bit text forms.
  virtual std::string UUID() const = 0;
  // The GATT property bits; an error when the stack cannot tell.
  virtual Result<uint8_t> Properties() = 0;
  // Returns the number of bytes the stack accepted.
  virtual Result<int64_t> Write(std::string_view bytes, bool withResponse) = 0;
  // Enables notifications or indications; onData may run on any thread, until the device
  // disconnects.
  virtual Status Subscribe(std::function<void(std::string_view)> onData) = 0;
};

class CentralService {
 public:
  virtual ~CentralService() = default;
  virtual std::string UUID() const = 0;
  virtual Result<std::vector<std::shared_ptr<CentralCharacteristic>>> Characteristics() = 0;
};

// A connected peripheral.
class CentralDevice {
 public:
  virtual ~CentralDevice() = default;
  virtual Result<std::vector<std::shared_ptr<CentralService>>> Services() = 0;
  virtual Status Disconnect() = 0;
};

class BLECentral {
 public:
  using ConnectionHandler = std::function<void(const std::string& address, bool connected)>;
  using AdvertHandler = std::function<void(const BLEAdvert&)>;

  virtual ~BLECentral() = default;
  // Enables the default adapter.
  virtual Status Enable() = 0;
  // The one handler for connection changes; it may run on any thread.
  virtual void SetConnectionHandler(ConnectionHandler handler) = 0;
  // Scans on the calling thread until StopScan succeeds or the scan ends on its own; onAdvert
  // runs once per advertisement, never after Scan returned.
  virtual Status Scan(AdvertHandler onAdvert) = 0;
  // May fail; the caller retries.
  virtual Status StopScan() = 0;
  virtual Result<std::shared_ptr<CentralDevice>> Connect(const BLEAddr& addr) = 0;
};

}  // namespace tw::core
