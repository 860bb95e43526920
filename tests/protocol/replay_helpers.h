// Fixture building blocks for the runner and replay tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "protocol/compile.h"
#include "protocol/crc.h"
#include "protocol/replay.h"
#include "test_packages.h"

namespace tw::protocol {

// gtest finds this overload through argument-dependent lookup and uses it to print Span values in
// failed assertions, in the form {recordID,start,end}.
inline void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.recordID << "," << s.start << "," << s.end << "}";
}

namespace testing {

// A compile diagnostic fails the test without stopping it, and only the first diagnostic's message
// is shown. c.compiled is returned whatever Compile produced.
inline std::shared_ptr<const Compiled> MustCompileText(const std::string& doc) {
  CompileResult c = Compile(doc);
  EXPECT_TRUE(c.diagnostics.empty()) << (c.diagnostics.empty() ? "" : c.diagnostics[0].message);
  return c.compiled;
}

// The generation defaults to 1, the value every fixture needs until an explicit connection_reset
// raises it.
inline Event Ev(const char* kind, int64_t at, uint64_t record, const std::string& hex,
                uint64_t generation = 1) {
  return Event{kind, at, record, generation, hex};
}
// The raw frame bytes are hex-encoded with HexUpper, so callers write bytes rather than hex.
inline Event Tx(int64_t at, uint64_t record, std::string_view bytes) {
  return Ev("tx_observed", at, record, HexUpper(bytes));
}
inline Event Rx(int64_t at, uint64_t record, std::string_view bytes) {
  return Ev("rx_bytes", at, record, HexUpper(bytes));
}
// Time-only event: record 0 and no hex, which the replay checks accept only for non-byte events.
inline Event Advance(int64_t at) { return Ev("advance_time", at, 0, ""); }

// Binary test package frames: TEMP request and its reply with a CRC that verifies.
inline std::string WithCrc(std::string frame) {
  // The CRC is appended low byte first: a CRC of 0x1234 appends 0x34, then 0x12.
  uint16_t crc = Crc16Modbus(frame);
  frame += static_cast<char>(crc & 0xFF);
  frame += static_cast<char>(crc >> 8);
  return frame;
}
inline std::string TempRequest(int seq) {
  // Seven bytes in all: five frame bytes plus the two CRC bytes. static_cast<char> keeps only the
  // low 8 bits of seq.
  return WithCrc(std::string("\xA5\x5A", 2) + static_cast<char>(seq) + '\x01' + '\x00');
}
// Nine bytes in all. tenths is stored low byte first: 231 gives E7 00, and -5 gives FB FF (two's
// complement).
inline std::string TempReply(int seq, int16_t tenths) {
  std::string f("\xA5\x5A", 2);
  f += static_cast<char>(seq);
  f += '\x81';
  f += '\x02';
  f += static_cast<char>(tenths & 0xFF);
  f += static_cast<char>((tenths >> 8) & 0xFF);
  return WithCrc(f);
}

// An independent fixture with the given events and no expectations.
inline FixtureSet Fixture(std::vector<Event> events) {
  // A non-empty provenance with oracle "independent" lets graded expectations reach "passed".
  // Statuses shows "none" or an empty provenance giving "unverified".
  FixtureSet f;
  f.provenance = "test";
  f.oracle = "independent";
  f.events = std::move(events);
  return f;
}

// Passes a fresh default CancelToken; the cancellation test calls Replay directly with its own
// token.
inline Report ReplayOf(const std::shared_ptr<const Compiled>& c, const FixtureSet& f) {
  return Replay(CancelToken(), c, f);
}

// Flattens the report into a vector in report order, so a whole list can be compared in one
// assertion.
inline std::vector<std::string> Codes(const Report& r) {
  std::vector<std::string> out;
  for (const Diagnostic& d : r.diagnostics) out.push_back(d.code);
  return out;
}
inline std::vector<std::string> Messages(const Report& r) {
  std::vector<std::string> out;
  for (const Diagnostic& d : r.diagnostics) out.push_back(d.message);
  return out;
}
inline std::vector<std::string> Outcomes(const Report& r) {
  std::vector<std::string> out;
  for (const Result& x : r.results) out.push_back(x.outcome);
  return out;
}

}  // namespace testing
}  // namespace tw::protocol
