// One connection's configuration; the element of the saved connections.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json_fields.h"
#include "base/result.h"

namespace tw::core {

// `Connect` copies this under the session lock and dispatches on `Kind`; any other value fails
// with "unsupported connection kind". Serial fields are checked only for "serial", and the BLE
// fields are handed to the BLE manager.
struct Config {
  std::string ProtocolCandidateID;
  std::string ProtocolReviewedHash;
  std::string Protocol;  // legacy binding: "" or "zolva"
  std::string Name;
  std::string Kind;  // serial, ble, loopback, sim-at, sim-binary
  std::string Port;
  int64_t Baud = 0;
  int64_t DataBits = 0;
  std::string StopBits;
  std::string Parity;
  std::string BLEAddress;
  std::string ServiceUUID;
  std::string WriteUUID;
  std::string NotifyUUID;
  bool WriteWithoutResponse = false;

  // The defaulted equality compares every field, so two configs that differ only in
  // `WriteWithoutResponse` compare unequal.
  bool operator==(const Config&) const = default;
};

// Only the two protocol-preference keys are omitted when empty; every other field is always
// written, even when empty or zero.
constexpr auto JsonFields(const Config*) {
  return std::make_tuple(
      Field("protocolCandidateID", &Config::ProtocolCandidateID, kOmitEmpty),
      Field("protocolReviewedHash", &Config::ProtocolReviewedHash, kOmitEmpty),
      Field("protocol", &Config::Protocol), Field("name", &Config::Name),
      Field("kind", &Config::Kind), Field("port", &Config::Port), Field("baud", &Config::Baud),
      Field("dataBits", &Config::DataBits), Field("stopBits", &Config::StopBits),
      Field("parity", &Config::Parity), Field("bleAddress", &Config::BLEAddress),
      Field("serviceUUID", &Config::ServiceUUID), Field("writeUUID", &Config::WriteUUID),
      Field("notifyUUID", &Config::NotifyUUID),
      Field("writeWithoutResponse", &Config::WriteWithoutResponse));
}

// A remembered candidate: both 64 lower-case hexadecimal digits, or both empty.
Status ValidateProtocolPreference(const std::string& candidateID, const std::string& reviewedHash);

}  // namespace tw::core
