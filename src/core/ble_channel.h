// Pure BLE rules: address keys, canonical UUIDs and the choice of a session's data channel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/ble_types.h"
#include "core/config.h"

namespace tw::core {

// The key of every address map: trimmed and lower case.
std::string addressKey(std::string_view address);

// 16-, 32- and 128-bit UUID texts as 36 lower-case characters (short forms expanded with the
// Bluetooth base UUID); text that does not parse comes back trimmed and in lower case.
std::string normalizeUUID(std::string_view text);

// The usable write + notify/indicate pairs of one discovered service, in discovery order.
std::vector<BLEChannel> channelCandidates(const std::string& serviceUUID,
                                          const std::vector<BLECharacteristic>& details);

// Picks the one channel the configuration allows and returns the configuration with it.
Result<Config> chooseBLEChannel(const std::vector<BLEService>& services, const Config& config);

}  // namespace tw::core
