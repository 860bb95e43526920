// The Bluetooth LE central of the operating system's stack.
#pragma once

#include <memory>

#include "core/ble_central.h"

namespace tw::core {

// BlueZ on the system D-Bus. Nothing is contacted until Enable.
std::shared_ptr<BLECentral> NewSystemCentral();

}  // namespace tw::core
