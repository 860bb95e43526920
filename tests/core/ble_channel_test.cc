// Canonical UUIDs, channel candidates and the choice of a session's channel.
#include "core/ble_channel.h"

#include <gtest/gtest.h>

namespace tw::core {
namespace {

// The Nordic UART service and its write and notify characteristics, in canonical lower-case form.
constexpr char kNUS[] = "6e400001-b5a3-f393-e0a9-e50e24dcca9e";
constexpr char kNUSWrite[] = "6e400002-b5a3-f393-e0a9-e50e24dcca9e";
constexpr char kNUSNotify[] = "6e400003-b5a3-f393-e0a9-e50e24dcca9e";
// 16-bit ffe0/ffe1 expanded into the base UUID, which normalizeUUID produces for short forms.
constexpr char kFFE0[] = "0000ffe0-0000-1000-8000-00805f9b34fb";
constexpr char kFFE1[] = "0000ffe1-0000-1000-8000-00805f9b34fb";

TEST(BLEUUID, NormalizeForms) {
  // Four or eight hex digits expand into the base UUID. Any other text is only trimmed and
  // lower-cased, so "fff", "ffe0x" and the UUID containing '+' pass through unchanged, and ""
  // stays "".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"ffe0", kFFE0},
      {" FFE1\t", kFFE1},
      {"0000FFE0", kFFE0},
      {"12345678", "12345678-0000-1000-8000-00805f9b34fb"},
      {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", kNUS},
      {"  Not-A-UUID ", "not-a-uuid"},
      {"fff", "fff"},
      {"ffe0x", "ffe0x"},
      {"6e400001+b5a3-f393-e0a9-e50e24dcca9e", "6e400001+b5a3-f393-e0a9-e50e24dcca9e"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeUUID(c.in), c.want) << c.in;
  // addressKey trims white space and lower-cases the address, so differently written addresses
  // compare equal.
  EXPECT_EQ(addressKey("  AA:BB:CC:DD:EE:0F \n"), "aa:bb:cc:dd:ee:0f");
}

// The flags follow the UUID positionally in BLECharacteristic's member order; known=false marks
// properties the stack could not read.
BLECharacteristic Char(std::string uuid, bool w, bool wnr, bool n, bool i, bool known = true) {
  return BLECharacteristic{std::move(uuid), w, wnr, n, i, known};
}

// Builds a service as discovery would, filling the UUID list and details and then computing
// Candidates from them.
BLEService Service(std::string uuid, std::vector<BLECharacteristic> details) {
  BLEService s;
  s.UUID = std::move(uuid);
  for (const auto& d : details) s.Characteristics.push_back(d.UUID);
  s.Details = std::move(details);
  s.Candidates = channelCandidates(s.UUID, s.Details);
  return s;
}

TEST(BLEChannel, NordicUARTProfileAndWriteMode) {
  auto s = Service(kNUS, {Char(kNUSWrite, false, true, false, false),
                          Char(kNUSNotify, false, false, true, false)});
  ASSERT_EQ(s.Candidates.size(), 1u);
  const BLEChannel& c = s.Candidates[0];
  EXPECT_EQ(c.Profile, "Nordic UART Service");
  EXPECT_EQ(c.WriteUUID, kNUSWrite);
  EXPECT_EQ(c.NotifyUUID, kNUSNotify);
  EXPECT_TRUE(c.WriteWithoutResponse);  // the write characteristic lacks Write

  auto both = Service(kNUS, {Char(kNUSWrite, true, true, false, false),
                             Char(kNUSNotify, false, false, false, true)});
  ASSERT_EQ(both.Candidates.size(), 1u);
  // When the write characteristic supports both modes, the candidate uses write with response.
  EXPECT_FALSE(both.Candidates[0].WriteWithoutResponse);
}

TEST(BLEChannel, CandidateRules) {
  // ffe1 both writes and notifies: one candidate, the same UUID on both sides.
  auto ffe = Service(kFFE0, {Char(kFFE1, true, true, true, false)});
  ASSERT_EQ(ffe.Candidates.size(), 1u);
  EXPECT_EQ(ffe.Candidates[0].Profile, "FFE0/FFE1 capability pair");
  // A single characteristic that both writes and notifies gives one candidate, not a pairing with
  // itself twice.
  EXPECT_EQ(ffe.Candidates[0].WriteUUID, ffe.Candidates[0].NotifyUUID);

  // Unknown properties never make a candidate; a plain pair is a "capability pair".
  auto custom = Service(
      "abcd", {Char("1111", true, false, false, false), Char("2222", false, false, true, false),
               Char("3333", true, true, true, true, /*known=*/false)});
  // "3333" claims every property, but known=false, so only 1111 → 2222 is paired.
  ASSERT_EQ(custom.Candidates.size(), 1u);
  EXPECT_EQ(custom.Candidates[0].Profile, "capability pair");
  EXPECT_EQ(custom.Candidates[0].WriteUUID, "1111");

  // Every writer pairs with every notifier, in discovery order.
  auto grid =
      Service("abcd", {Char("a1", true, false, true, false), Char("a2", false, true, false, true)});
  // Two writers times two notifiers gives four candidates: a1→a1, a1→a2, a2→a1, a2→a2. Candidate 2
  // uses a2, which only writes without response, so its WriteWithoutResponse is true.
  ASSERT_EQ(grid.Candidates.size(), 4u);
  EXPECT_EQ(grid.Candidates[1].WriteUUID, "a1");
  EXPECT_EQ(grid.Candidates[1].NotifyUUID, "a2");
  EXPECT_EQ(grid.Candidates[2].WriteUUID, "a2");
  EXPECT_TRUE(grid.Candidates[2].WriteWithoutResponse);

  // The NUS profile needs the NUS service, not just its characteristics.
  auto moved = Service(kFFE0, {Char(kNUSWrite, true, false, false, false),
                               Char(kNUSNotify, false, false, true, false)});
  // Same characteristics under the FFE0 service: the profile name depends on the service UUID.
  EXPECT_EQ(moved.Candidates[0].Profile, "capability pair");
}

const char kNoMatch[] =
    "no verified write + notify/indicate pair in the same service matches this configuration; "
    "discover services and select the device's documented UART UUIDs";
const char kTwoMatch[] =
    "2 possible BLE channels match; discover services and explicitly select service, write and "
    "notify UUIDs";

TEST(BLEChannel, Choose) {
  // Each service yields one candidate, so an empty config finds two matches and is ambiguous.
  std::vector<BLEService> two = {
      Service(kFFE0, {Char(kFFE1, true, false, true, false)}),
      Service(kNUS, {Char(kNUSWrite, false, true, false, false),
                     Char(kNUSNotify, false, false, true, false)}),
  };
  // When the characteristics are left open, the candidate's mode wins over the config: "16-bit
  // service" asks for no response but gets false. When service, write and notify are all named,
  // the config's mode is kept and checked against the properties, failing with the texts given.
  struct Case {
    const char* name;
    std::string service, write, notify;
    bool noResponse;
    std::string wantError;  // empty: success
    std::string wantService;
    bool wantNoResponse;
  } cases[] = {
      {"ambiguous", "", "", "", false, kTwoMatch, "", false},
      {"16-bit service", "ffe0", "", "", true, "", kFFE0, false},
      {"upper-case 128-bit", "", "6E400002-B5A3-F393-E0A9-E50E24DCCA9E", "", false, "", kNUS, true},
      {"nothing matches", "ffe0", kNUSWrite, "", false, kNoMatch, "", false},
      {"all named, mode kept", "ffe0", "ffe1", "FFE1", false, "", kFFE0, false},
      {"all named, no-response unsupported", "ffe0", "ffe1", "ffe1", true,
       "selected characteristic does not support write without response", "", false},
      {"all named, response unsupported", kNUS, kNUSWrite, kNUSNotify, false,
       "selected characteristic requires write without response; enable that option", "", false},
      {"all named, no-response supported", kNUS, kNUSWrite, kNUSNotify, true, "", kNUS, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Kind = "ble";
    cfg.Name = "keep";
    cfg.ServiceUUID = c.service;
    cfg.WriteUUID = c.write;
    cfg.NotifyUUID = c.notify;
    cfg.WriteWithoutResponse = c.noResponse;
    auto r = chooseBLEChannel(two, cfg);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
    EXPECT_EQ(r->ServiceUUID, c.wantService) << c.name;
    EXPECT_EQ(r->WriteWithoutResponse, c.wantNoResponse) << c.name;
    // Fields that play no part in choosing, such as Name, are carried through unchanged.
    EXPECT_EQ(r->Name, "keep");
  }
  // With no services at all, the result is the no-match error, not the ambiguity error.
  EXPECT_EQ(chooseBLEChannel({}, Config{}).message(), kNoMatch);
}

}  // namespace
}  // namespace tw::core
