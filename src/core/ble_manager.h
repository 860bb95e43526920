// The BLE manager shared by all sessions: scanning, the address registry, service discovery
// with its cache, connecting and subscribing, and orderly disconnection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "core/ble_central.h"
#include "core/ble_gate.h"
#include "core/ble_types.h"
#include "core/config.h"
#include "core/transport.h"

namespace tw::core {

// The waits of the manager; tests shorten them.
struct BLETimings {
  std::chrono::nanoseconds gateWait = std::chrono::seconds(45);
  std::chrono::nanoseconds confirmWait = std::chrono::seconds(3);
  int refreshScanSeconds = 5;
  std::chrono::nanoseconds stopRetry = std::chrono::milliseconds(20);
  std::chrono::nanoseconds scanSecond = std::chrono::seconds(1);  // unit of scan durations
};

class BLEManager : public std::enable_shared_from_this<BLEManager> {
 public:
  using LostCallback = std::function<void(const Error&)>;

  static std::shared_ptr<BLEManager> Create(std::shared_ptr<BLECentral> central,
                                            BLETimings timings = {});

  // Bound methods.
  Result<std::vector<BLEDevice>> ScanBLE(int64_t seconds);
  Result<std::vector<BLEService>> DiscoverBLE(const std::string& address);

  // Opens the transport of a "ble" session. Called without any session lock; rx receives
  // notification data, lost a link lost after the channel was chosen.
  Result<std::unique_ptr<Transport>> connect(const CancelToken& token, RxCallback rx,
                                             LostCallback lost, const Config& config);
  // The stack's connection-change handler for a "disconnected" change.
  void didDisconnect(const std::string& address);

  // Used by the transport.
  Status closeDevice(const std::string& key, uint64_t identity);

  OperationGate& gate() { return operation_; }

 private:
  BLEManager(std::shared_ptr<BLECentral> central, BLETimings timings);

  struct Signal;
  struct Acquired {
    std::shared_ptr<CentralDevice> device;
    uint64_t identity = 0;
    bool created = false;
  };
  struct Discovered {
    std::vector<BLEService> services;
    // canonical service UUID "/" canonical characteristic UUID → characteristic
    std::map<std::string, std::shared_ptr<CentralCharacteristic>> table;
  };

  Status enable();
  Result<std::vector<BLEDevice>> scan(int64_t seconds);
  Result<std::vector<BLEDevice>> scanLocked(int64_t seconds, Status* stopError);
  Status awaitPending(const std::string& key);
  Result<Acquired> deviceContext(const CancelToken& token, const std::string& address);
  Result<Discovered> discoverGATT(const CancelToken& token, CentralDevice& device);
  Status closeIdentityLocked(const std::string& key, uint64_t identity);

  std::shared_ptr<BLECentral> central_;
  BLETimings timings_;

  std::mutex initMu_;
  bool init_ = false;
  Status err_;

  OperationGate operation_;

  std::mutex mu_;  // guards the maps below; never held across a stack call or a wait
  std::map<std::string, BLEAddr> addresses_;
  std::map<std::string, std::shared_ptr<CentralDevice>> devices_;
  std::map<std::string, uint64_t> identities_;
  uint64_t nextIdentity_ = 0;
  std::map<std::string, LostCallback> callbacks_;
  std::map<std::string, std::shared_ptr<Signal>> pending_;
  std::map<std::string, std::vector<BLEService>> metadata_;
};

// The transport of a "ble" session.
class BLETransport : public Transport {
 public:
  BLETransport(std::shared_ptr<BLEManager> manager, std::shared_ptr<CentralDevice> device,
               std::shared_ptr<CentralCharacteristic> writeChar, bool noResponse, Config config,
               std::string key, uint64_t identity);
  // Writes in pieces of at most 20 bytes.
  WriteOutcome Write(std::string_view bytes) override;
  Status Close() override;
  std::optional<Config> ResolvedConfig() const override { return config_; }

 private:
  std::shared_ptr<BLEManager> manager_;
  std::shared_ptr<CentralDevice> device_;
  std::shared_ptr<CentralCharacteristic> char_;
  bool noResponse_;
  Config config_;
  std::string key_;
  uint64_t identity_;
};

}  // namespace tw::core
