/*
 * Turns discovered GATT data into a choice of data channel. Addresses and UUID texts are first
 * brought into one comparable form. channelCandidates lists every writable/notifiable pairing
 * inside one service. chooseBLEChannel filters the candidates of all services by the configured
 * UUIDs, demands exactly one match, fills the configuration in and checks the user's write mode
 * against the discovered properties.
 */
#include "core/ble_channel.h"

#include <cctype>

namespace tw::core {
namespace {

// Appended after an 8-digit prefix when normalizeUUID expands a short UUID.
constexpr std::string_view kBaseSuffix = "-0000-1000-8000-00805f9b34fb";
constexpr std::string_view kNUSService = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr std::string_view kNUSWrite = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr std::string_view kNUSNotify = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AllHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return !s.empty();
}

// An empty wanted field matches anything; otherwise both sides are normalized, so "FFE1" matches
// "0000ffe1-0000-1000-8000-00805f9b34fb".
bool Matches(const std::string& wanted, const std::string& actual) {
  return wanted.empty() || normalizeUUID(wanted) == normalizeUUID(actual);
}

}  // namespace

std::string addressKey(std::string_view address) { return Lower(Trim(address)); }

std::string normalizeUUID(std::string_view text) {
  std::string t = Lower(Trim(text));
  // 4 hex digits get four leading zeros and 8 get none: "FFE1" becomes "0000ffe1" followed by the
  // base suffix.
  if ((t.size() == 4 || t.size() == 8) && AllHex(t)) {
    return std::string(8 - t.size(), '0') + t + std::string(kBaseSuffix);
  }
  if (t.size() == 36) {
    for (size_t i = 0; i < t.size(); i++) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return t;
    }
  }
  return t;
}

// Pairs each writable characteristic with each notifiable one. A characteristic that both writes
// and notifies pairs with itself, and a service with one writer and two notifiers yields two
// candidates.
std::vector<BLEChannel> channelCandidates(const std::string& serviceUUID,
                                          const std::vector<BLECharacteristic>& details) {
  std::vector<BLEChannel> out;
  const std::string service = normalizeUUID(serviceUUID);
  for (const auto& w : details) {
    // Characteristics whose properties could not be read are never used on either side.
    if (!w.PropertiesKnown || !(w.Write || w.WriteWithoutResponse)) continue;
    for (const auto& n : details) {
      if (!n.PropertiesKnown || !(n.Notify || n.Indicate)) continue;
      // Write without response is chosen only when the characteristic lacks plain write. The
      // service keeps the caller's text, not the normalized one.
      BLEChannel c{serviceUUID, w.UUID, n.UUID, !w.Write, "capability pair"};
      const std::string wu = normalizeUUID(w.UUID), nu = normalizeUUID(n.UUID);
      // The profile is only a label. FFE0/FFE1 is recognized when FFE1 is both the write side and
      // the notify side.
      if (service == kNUSService && wu == kNUSWrite && nu == kNUSNotify) {
        c.Profile = "Nordic UART Service";
      } else if (service == normalizeUUID("ffe0") && wu == normalizeUUID("ffe1") &&
                 nu == normalizeUUID("ffe1")) {
        c.Profile = "FFE0/FFE1 capability pair";
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Candidates from all services are filtered by the configured UUIDs, and exactly one must remain.
// With nothing configured, a device offering two pairs is refused rather than guessed.
Result<Config> chooseBLEChannel(const std::vector<BLEService>& services, const Config& config) {
  std::vector<const BLEChannel*> matches;
  for (const auto& s : services) {
    for (const auto& c : s.Candidates) {
      if (Matches(config.ServiceUUID, c.ServiceUUID) && Matches(config.WriteUUID, c.WriteUUID) &&
          Matches(config.NotifyUUID, c.NotifyUUID))
        matches.push_back(&c);
    }
  }
  if (matches.empty())
    return Error(
        "no verified write + notify/indicate pair in the same service matches this "
        "configuration; discover services and select the device's documented UART UUIDs");
  if (matches.size() > 1)
    return Error(std::to_string(matches.size()) +
                 " possible BLE channels match; discover services and explicitly select service, "
                 "write and notify UUIDs");
  const BLEChannel& chosen = *matches.front();
  Config out = config;
  out.ServiceUUID = chosen.ServiceUUID;
  out.WriteUUID = chosen.WriteUUID;
  out.NotifyUUID = chosen.NotifyUUID;
  // Only when all three UUIDs were given does the configured write mode count; otherwise the mode
  // comes from the chosen candidate.
  const bool named =
      !config.ServiceUUID.empty() && !config.WriteUUID.empty() && !config.NotifyUUID.empty();
  if (!named) {
    out.WriteWithoutResponse = chosen.WriteWithoutResponse;
    return out;
  }
  // The user chose the write mode: every characteristic they could mean must support it.
  const std::string service = normalizeUUID(chosen.ServiceUUID);
  const std::string write = normalizeUUID(chosen.WriteUUID);
  // Every detail carrying the chosen write UUID is checked, so a characteristic listed twice must
  // support the mode in both entries.
  for (const auto& s : services) {
    if (normalizeUUID(s.UUID) != service) continue;
    for (const auto& d : s.Details) {
      if (normalizeUUID(d.UUID) != write) continue;
      if (config.WriteWithoutResponse && !d.WriteWithoutResponse)
        return Error("selected characteristic does not support write without response");
      if (!config.WriteWithoutResponse && !d.Write)
        return Error("selected characteristic requires write without response; enable that option");
    }
  }
  return out;
}

}  // namespace tw::core
