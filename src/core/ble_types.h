// BLE records shown to the front end: scan results, discovered services and data channels.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"

namespace tw::core {

// One scan result.
struct BLEDevice {
  std::string Name;     // advertised local name of the latest advertisement
  std::string Address;  // "AA:BB:CC:DD:EE:FF"
  int16_t RSSI = 0;     // dBm
};

constexpr auto JsonFields(const BLEDevice*) {
  return std::make_tuple(Field("name", &BLEDevice::Name), Field("address", &BLEDevice::Address),
                         Field("rssi", &BLEDevice::RSSI));
}

// GATT characteristic property bits.
inline constexpr uint8_t kPropWriteWithoutResponse = 0x04;
inline constexpr uint8_t kPropWrite = 0x08;
inline constexpr uint8_t kPropNotify = 0x10;
inline constexpr uint8_t kPropIndicate = 0x20;

// One characteristic; all flags are false when its properties could not be read.
struct BLECharacteristic {
  std::string UUID;
  bool Write = false;
  bool WriteWithoutResponse = false;
  bool Notify = false;
  bool Indicate = false;
  bool PropertiesKnown = false;
};

constexpr auto JsonFields(const BLECharacteristic*) {
  return std::make_tuple(
      Field("uuid", &BLECharacteristic::UUID), Field("write", &BLECharacteristic::Write),
      Field("writeWithoutResponse", &BLECharacteristic::WriteWithoutResponse),
      Field("notify", &BLECharacteristic::Notify), Field("indicate", &BLECharacteristic::Indicate),
      Field("propertiesKnown", &BLECharacteristic::PropertiesKnown));
}

// A usable data channel: a write characteristic and a notify/indicate characteristic of one
// service.
struct BLEChannel {
  std::string ServiceUUID;
  std::string WriteUUID;
  std::string NotifyUUID;
  bool WriteWithoutResponse = false;
  std::string Profile;  // "Nordic UART Service", "FFE0/FFE1 capability pair", "capability pair"
};

constexpr auto JsonFields(const BLEChannel*) {
  return std::make_tuple(Field("serviceUUID", &BLEChannel::ServiceUUID),
                         Field("writeUUID", &BLEChannel::WriteUUID),
                         Field("notifyUUID", &BLEChannel::NotifyUUID),
                         Field("writeWithoutResponse", &BLEChannel::WriteWithoutResponse),
                         Field("profile", &BLEChannel::Profile));
}

struct BLEService {
  std::string UUID;
  std::vector<std::string> Characteristics;  // UUIDs in discovery order
  std::vector<BLECharacteristic> Details;    // same order
  std::vector<BLEChannel> Candidates;
};

constexpr auto JsonFields(const BLEService*) {
  return std::make_tuple(
      Field("uuid", &BLEService::UUID), Field("characteristics", &BLEService::Characteristics),
      Field("details", &BLEService::Details), Field("candidates", &BLEService::Candidates));
}

}  // namespace tw::core
