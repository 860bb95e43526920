#include "core/ble_system.h"

namespace tw::core {
namespace {

// Stands in until the BlueZ backend is built: enabling fails with the reason.
class NoCentral : public BLECentral {
 public:
  Status Enable() override { return Error("no Bluetooth stack in this build"); }
  void SetConnectionHandler(ConnectionHandler) override {}
  Status Scan(AdvertHandler) override { return Error("no Bluetooth stack in this build"); }
  Status StopScan() override { return {}; }
  Result<std::shared_ptr<CentralDevice>> Connect(const BLEAddr&) override {
    return Error("no Bluetooth stack in this build");
  }
};

}  // namespace

std::shared_ptr<BLECentral> NewSystemCentral() { return std::make_shared<NoCentral>(); }

}  // namespace tw::core
