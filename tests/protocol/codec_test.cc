/*
 * Tests the protocol package codec: CRC-16/MODBUS checksums, strict decimal parsing, fixed-width
 * integer packing and reading, frame encoding and response decoding. Packages come from
 * test_packages.h and are compiled with MustCompile. Some tests first use Mutated to change one
 * field of the package JSON. Encoding is checked against fixed frames and single diagnostics.
 * Decoding is checked against field maps whose decimal values are reported in canonical form.
 */
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "protocol/compile.h"
#include "protocol/crc.h"
#include "protocol/wire.h"
#include "test_packages.h"

namespace tw::protocol {
namespace {

using boost::json::object;
using testing::J;
using testing::kBinaryPackage;
using testing::kDelimiterPackage;
using testing::Mutated;

// Any diagnostic fails the current test and shows the first message. The compiled result is
// returned either way.
std::shared_ptr<const Compiled> MustCompile(const std::string& doc) {
  CompileResult r = Compile(doc);
  EXPECT_TRUE(r.diagnostics.empty()) << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
  return r.compiled;
}

// Turns a hex literal into raw bytes. The result is dereferenced, so the literal must be valid
// hex.
std::string Bytes(const char* hex) { return *HexDecode(hex); }

// Expected values below were computed by hand and with a few lines of Python (bitwise
// CRC-16/MODBUS), never with this encoder.
TEST(CrcTest, KnownAnswers) {
  // Known answer for the standard check string. Empty input leaves the initial register value
  // 0xFFFF unchanged.
  EXPECT_EQ(Crc16Modbus("123456789"), 0x4B37);
  EXPECT_EQ(Crc16Modbus(""), 0xFFFF);
  EXPECT_EQ(Crc16Modbus(Bytes("A55A000100")), 0x517B);
  EXPECT_EQ(Crc16Modbus(Bytes("A55A008102E700")), 0xFC20);
  EXPECT_EQ(Crc16Modbus(Bytes("A55A050100")), 0x506B);
}

TEST(WireTest, Decimal) {
  // Leading zeros and "-0" are accepted, and both int64 extremes parse exactly.
  const std::pair<const char*, int64_t> ok[] = {{"0", 0},
                                                {"7", 7},
                                                {"007", 7},
                                                {"-0", 0},
                                                {"-12", -12},
                                                {"9223372036854775807", INT64_MAX},
                                                {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, value] : ok) {
    Result<int64_t> r = decimal(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, value) << text;
  }
  // Empty and over-long input fail the length check. A sign other than one leading minus, an inner
  // space or a trailing character fails the strictness check. One past INT64_MAX fails the range
  // check.
  const std::pair<const char*, const char*> bad[] = {
      {"", "integer length"},
      {"000000000000000000001", "integer length"},
      {"-", "strict decimal integer required"},
      {"+1", "strict decimal integer required"},
      {"4 2", "strict decimal integer required"},
      {"1-", "strict decimal integer required"},
      {"--1", "strict decimal integer required"},
      {"9223372036854775808", "value out of int64 range"},
  };
  for (const auto& [text, message] : bad) {
    Result<int64_t> r = decimal(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.message(), message) << text;
  }
  EXPECT_EQ(DecimalText(-7), "-7");
}

// Describes a fixed-width integer field (kind, width in bytes, byte order) for put and
// fieldNumber.
Field Binary(const char* kind, int64_t width, const char* endian) {
  Field f;
  f.kind = kind;
  f.width = width;
  f.endian = endian;
  return f;
}

TEST(WireTest, PutAndFieldNumber) {
  uint8_t b[4] = {};
  // Little endian stores the low byte first and big endian the high byte first.
  ASSERT_TRUE(put(std::span(b, 2), 0x1234, Binary("uint", 2, "little")).ok());
  EXPECT_EQ(b[0], 0x34);
  EXPECT_EQ(b[1], 0x12);
  ASSERT_TRUE(put(std::span(b, 2), 0x1234, Binary("uint", 2, "big")).ok());
  EXPECT_EQ(b[0], 0x12);
  EXPECT_EQ(b[1], 0x34);
  // -2 in four big-endian bytes is two's complement, so the first byte is 0xFF and the last is
  // 0xFE.
  ASSERT_TRUE(put(std::span(b, 4), -2, Binary("int", 4, "big")).ok());
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[3], 0xFE);

  // The range follows width and signedness: 300 exceeds uint8's 255, -129 is below int8's -128,
  // 32768 is above int16's 32767, and -1 fits no unsigned type.
  EXPECT_EQ(put(std::span(b, 1), 300, Binary("uint", 1, "little")).message(),
            "value 300 outside uint8");
  EXPECT_EQ(put(std::span(b, 1), -129, Binary("int", 1, "little")).message(),
            "value -129 outside int8");
  EXPECT_EQ(put(std::span(b, 2), 32768, Binary("int", 2, "little")).message(),
            "value 32768 outside int16");
  EXPECT_EQ(put(std::span(b, 1), -1, Binary("uint", 1, "little")).message(),
            "value -1 outside uint8");
  // 4294967295 is the uint32 maximum and fits exactly.
  EXPECT_TRUE(put(std::span(b, 4), 4294967295, Binary("uint", 4, "little")).ok());

  // Reading sign-extends int fields and zero-extends uint fields, so 0xFFFF reads as -1 or 65535.
  const uint8_t ff[2] = {0xFF, 0xFF};
  EXPECT_EQ(fieldNumber(ff, Binary("int", 2, "little")), -1);
  EXPECT_EQ(fieldNumber(ff, Binary("uint", 2, "little")), 65535);
  // Bytes 01 80 read little endian are 0x8001, which is -32767 as int16. Read big endian they are
  // 0x0180, which is 384.
  const uint8_t v[2] = {0x01, 0x80};
  EXPECT_EQ(fieldNumber(v, Binary("int", 2, "little")), -32767);
  EXPECT_EQ(fieldNumber(v, Binary("int", 2, "big")), 384);
  // 0x80000000 is the int32 minimum as int and 2147483648 as uint.
  const uint8_t w[4] = {0x80, 0, 0, 0};
  EXPECT_EQ(fieldNumber(w, Binary("int", 4, "big")), -2147483648LL);
  EXPECT_EQ(fieldNumber(w, Binary("uint", 4, "big")), 2147483648LL);
}

TEST(EncodeTest, WorkedExamples) {
  auto bin = MustCompile(kBinaryPackage);
  // Encode takes a command id, a sequence number and named arguments. Empty diagnostics means
  // success.
  EncodeResult r = Encode(*bin, "TEMP", 0, {});
  ASSERT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(HexUpper(r.frame), "A55A0001007B51");
  EXPECT_EQ(HexUpper(Encode(*bin, "TEMP", 255, {}).frame), "A55AFF01004B61");

  auto text = MustCompile(kDelimiterPackage);
  // The delimiter package writes the command, decimal sequence and argument values as |-separated
  // tokens between # markers.
  r = Encode(*text, "PING", 1, {});
  ASSERT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.frame, "#PING|1#");
  EXPECT_EQ(Encode(*text, "GTEMP", 254, {{"index", 3}}).frame, "#GTEMP|254|3#");
}

TEST(EncodeTest, BigEndianChecksumStoresHighByteFirst) {
  auto c = MustCompile(Mutated(kBinaryPackage, [](object& p) {
    p["framing"].at("checksum").as_object()["endian"] = "big";
  }));
  // The frame is 7 bytes, and the last two hold the CRC 0x506B of the first five, as in the known
  // answers, stored high byte first.
  std::string frame = Encode(*c, "TEMP", 5, {}).frame;
  EXPECT_EQ(HexUpper(frame), "A55A050100506B");
  EXPECT_TRUE(checkCRC(*c, frame));
  // Swapping the two checksum bytes must make checkCRC fail.
  std::swap(frame[5], frame[6]);
  EXPECT_FALSE(checkCRC(*c, frame));
}

TEST(EncodeTest, Failures) {
  auto c = MustCompile(kDelimiterPackage);
  struct Case {
    std::string command;
    int64_t sequence;
    std::map<std::string, int64_t> args;
    const char* code;
    std::string path;
    const char* message;
  };
  // Each bad input yields one diagnostic and an empty frame. Command length is checked before
  // lookup. The sequence range admits 1 to 254 but not 0 or 255. Arguments are checked for count,
  // then for each declared name's presence and range.
  const Case cases[] = {
      {std::string(129, 'X'), 1, {}, "LIMIT_EXCEEDED", "/commands", "command ID exceeds 128 bytes"},
      {"NOPE", 1, {}, "BAD_ARGUMENT", "/commands/NOPE", "unknown command"},
      {"PING", 0, {}, "BAD_ARGUMENT", "/commands/PING", "sequence outside declared range"},
      {"PING", 255, {}, "BAD_ARGUMENT", "/commands/PING", "sequence outside declared range"},
      {"PING", 1, {{"index", 1}}, "BAD_ARGUMENT", "/commands/PING", "argument count mismatch"},
      {"GTEMP",
       1,
       {{"channel", 1}},
       "BAD_ARGUMENT",
       "/commands/GTEMP",
       "argument missing/outside range: index"},
      {"GTEMP",
       1,
       {{"index", 4}},
       "BAD_ARGUMENT",
       "/commands/GTEMP",
       "argument missing/outside range: index"},
      {"GTEMP",
       1,
       {{"index", 1}, {"x", 1}},
       "BAD_ARGUMENT",
       "/commands/GTEMP",
       "argument count mismatch"},
  };
  for (const Case& k : cases) {
    EncodeResult r = Encode(*c, k.command, k.sequence, k.args);
    EXPECT_TRUE(r.frame.empty());
    ASSERT_EQ(r.diagnostics.size(), 1u) << k.message;
    EXPECT_EQ(r.diagnostics[0].severity, "error");
    EXPECT_EQ(r.diagnostics[0].code, k.code);
    EXPECT_EQ(r.diagnostics[0].path, k.path);
    EXPECT_EQ(r.diagnostics[0].message, k.message);
  }
  // Sequence exactly at both ends of the range.
  EXPECT_EQ(Encode(*c, "PING", 1, {}).frame, "#PING|1#");
  EXPECT_EQ(Encode(*c, "PING", 254, {}).frame, "#PING|254#");
}

TEST(EncodeTest, FrameAboveMaxFrameIsRefused) {
  auto c = MustCompile(
      Mutated(kDelimiterPackage, [](object& p) { p["framing"].as_object()["maxFrame"] = 10; }));
  EXPECT_EQ(Encode(*c, "PING", 9, {}).frame, "#PING|9#");
  EncodeResult r = Encode(*c, "GTEMP", 10, {{"index", 1}});
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].message, "encoded frame exceeds declared limit");
  EXPECT_TRUE(r.frame.empty());
}

TEST(DecodeTest, BinaryResponse) {
  auto c = MustCompile(kBinaryPackage);
  const Response& rsp = c->p.responses[0];
  std::string frame = Bytes("A55A008102E70020FC");
  EXPECT_TRUE(checkCRC(*c, frame));
  // decode matches a frame against a response's fields and declared size, and returns the values
  // as decimal strings keyed by field name.
  auto m = decode(*c, frame, rsp.fields, rsp.size);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (FieldMap{{"seq", "0"}, {"cmd", "129"}, {"value", "231"}}));
  // Negative value: FF FF reads as -1 in an int field.
  m = decode(*c, Bytes("A55A078102FFFF0000"), rsp.fields, rsp.size);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("value"), "-1");
  EXPECT_EQ(m->at("seq"), "7");
  // Wrong size or literal: no match. Checksums are not examined by decode.
  EXPECT_FALSE(decode(*c, Bytes("A55A008102E70020"), rsp.fields, rsp.size));
  EXPECT_FALSE(decode(*c, Bytes("A55A008202E70020FC"), rsp.fields, rsp.size));
  // checkCRC alone detects a changed byte or a frame too short to hold a checksum.
  EXPECT_FALSE(checkCRC(*c, Bytes("A55A008102E70021FC")));
  EXPECT_FALSE(checkCRC(*c, Bytes("A5")));
  // The compiled rule table gives the same answer.
  FieldMap out;
  EXPECT_TRUE(DecodeRule(*c, frame, c->response_rules[0], &out));
  EXPECT_EQ(out.at("value"), "231");
  EXPECT_FALSE(MatchesRule(*c, Bytes("A55A000100"), c->response_rules[0]));
}

TEST(DecodeTest, Tokens) {
  auto c = MustCompile(kDelimiterPackage);
  const Response& ack = c->p.responses[0];
  auto m = decode(*c, "#ACK|0|17|231#", ack.fields, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (FieldMap{{"reply", "ACK"}, {"code", "0"}, {"seq", "17"}, {"value", "231"}}));
  // Decimal tokens match in canonical form and are reported canonically.
  m = decode(*c, "#ACK|000|0042|x#", ack.fields, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("code"), "0");
  EXPECT_EQ(m->at("seq"), "42");
  // Text tokens are verbatim, empty ones included.
  m = decode(*c, "#ACK|0|1|#", ack.fields, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("value"), "");
  // Each differs from the ACK rule in one way: a signed or spaced decimal, a wrong code literal,
  // too few or too many tokens, a missing start or end marker, a bare marker, or a lowercase
  // literal.
  const char* no_match[] = {
      "#ACK|0|+42|1#", "#ACK|0|4 2|1#", "#ACK|1|42|1#", "#ACK|0|42#", "#ACK|0|42|1|#",
      "#ACK|0||42|1#", "ACK|0|42|1#",   "#ACK|0|42|1",  "#",          "#ack|0|42|1#",
  };
  for (const char* f : no_match) EXPECT_FALSE(decode(*c, f, ack.fields, 0).has_value()) << f;
  // An empty token makes one more token, matching a rule with that many fields.
  const Response& err = c->p.responses[1];
  m = decode(*c, "#ERR||5#", err.fields, 0);
  ASSERT_FALSE(m.has_value());  // "" is not a decimal code
  // Changing the second field to text lets the empty token match verbatim.
  std::vector<Field> three = err.fields;
  three[1].kind = "text";
  m = decode(*c, "#ERR||5#", three, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("code"), "");
  // checkCRC accepts arbitrary input for this package.
  EXPECT_TRUE(checkCRC(*c, "anything"));
}

TEST(DecodeTest, DecimalLiteral42MatchesToken0042) {
  auto c = MustCompile(Mutated(kDelimiterPackage, [](object& p) {
    // The code literal becomes "42". Decimal tokens compare by value after strict parsing, so zero
    // padding matches but a plus sign does not.
    p["responses"].as_array()[0].at("fields").as_array()[1].as_object()["literal"] = "42";
  }));
  const Response& ack = c->p.responses[0];
  auto m = decode(*c, "#ACK|0042|1|v#", ack.fields, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("code"), "42");
  EXPECT_FALSE(decode(*c, "#ACK|+42|1|v#", ack.fields, 0).has_value());
}

}  // namespace
}  // namespace tw::protocol
