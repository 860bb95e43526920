/*
 * Pins the engine's published documents: the capabilities text is compared byte for byte, the
 * package and fixture schemas are parsed and probed at chosen paths, and repeated calls must give
 * identical bytes. The example packages and fixtures under examples/ are then compiled, and their
 * encoded expectations and observed request frames are checked against the encoder and the command
 * matcher. Fixture parsing limits are checked, and so is the JSON form of a diagnostic, for member
 * order and for leaving out unset members.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/hex.h"
#include "protocol/capabilities.h"
#include "protocol/codec.h"
#include "protocol/compile.h"
#include "protocol/fixture.h"
#include "protocol/strict.h"
#include "test_packages.h"

namespace tw::protocol {
namespace {

using testing::ReadSourceFile;

// The comparison covers the whole string, including its two-space indentation and list order, so
// changing any limit, list entry or wording in the capabilities document breaks this test.
TEST(CapabilitiesTest, ExactDocument) {
  const std::string expected = R"({
  "binaryWidths": [
    1,
    2,
    4
  ],
  "capabilities": [
    "checksum.crc16-modbus",
    "fields.binary",
    "fields.tokens",
    "framing.delimiter",
    "framing.length",
    "fsm",
    "sequence"
  ],
  "endian": [
    "little",
    "big"
  ],
  "engineVersion": "0.1.0",
  "fieldKinds": [
    "text",
    "decimal",
    "int",
    "uint"
  ],
  "limits": {
    "bufferBytes": 32768,
    "commands": 128,
    "diagnostics": 1000,
    "events": 10000,
    "fieldsPerMessage": 64,
    "frameBytes": 16384,
    "inputBytes": 1048576,
    "jsonDepth": 64,
    "jsonNodes": 100000,
    "metrics": 2000,
    "outputBytes": 1048576,
    "packageBytes": 262144,
    "pending": 32,
    "responses": 128,
    "results": 1000,
    "runtimeTransitions": 100000,
    "sequenceMax": 65535,
    "sequenceRange": 4096,
    "states": 64,
    "transitions": 256
  },
  "metrics": "strict int64 field then finite scale/offset; args and source spans retained",
  "observer": "optional independent command/outcome-driven connection observer; no actions",
  "requestEvents": [
    "tx",
    "pending",
    "success",
    "error",
    "timeout",
    "reset"
  ],
  "schemaVersion": "0.1",
  "sequenceReuse": [
    "never",
    "completed"
  ],
  "time": "integer virtual milliseconds 0..86400000; timeout at deadline precedes same-time input",
  "unsupported": [
    "I/O",
    "scripts",
    "regex",
    "arbitrary expressions",
    "dynamic modules",
    "automatic retry",
    "device transmission",
    "escaped delimiters",
    "unframed tails",
    "custom checksum algorithms"
  ]
})";
  EXPECT_EQ(Capabilities(), expected);
}

// Each document is fetched twice and the copies must be equal, so its bytes do not depend on how
// often it is produced; the package schema's last byte must not be a newline.
TEST(SchemaTest, SameBytesEveryCall) {
  EXPECT_EQ(Capabilities(), std::string(Capabilities()));
  std::string a = Schema(), b = FixtureSchema();
  EXPECT_EQ(Schema(), a);
  EXPECT_EQ(FixtureSchema(), b);
  EXPECT_NE(a.back(), '\n');
}

// Only chosen points of each schema are checked, not the whole text: the root refuses unknown
// members and requires eleven, field items need name and kind, and the checksum algorithm enum has
// a single entry.
TEST(SchemaTest, GeneratedFromTheDeclarations) {
  boost::json::value s = boost::json::parse(Schema());
  EXPECT_EQ(s.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s.at("$id"), "tarnwick://development/schema/0.1");
  EXPECT_EQ(s.at("additionalProperties"), false);
  EXPECT_EQ(s.at("required"), boost::json::parse(R"(["schemaVersion", "id", "version",
      "description", "capabilities", "provenance", "framing", "sequence", "lifecycle",
      "commands", "responses"])"));
  const auto& props = s.at("properties");
  EXPECT_EQ(props.at("schemaVersion").at("const"), "0.1");
  // Seven, the same count as the capabilities list in the published capabilities document.
  EXPECT_EQ(props.at("capabilities").at("items").at("enum").as_array().size(), 7u);
  // observer is described under properties but is absent from required, so a package may leave it
  // out.
  EXPECT_EQ(props.at("observer").at("type"), "object");
  const auto& field = props.at("commands").at("items").at("properties").at("fields").at("items");
  EXPECT_EQ(field.at("required"), boost::json::parse(R"(["name", "kind"])"));
  EXPECT_EQ(field.at("properties").at("kind").at("enum"),
            boost::json::parse(R"(["text", "decimal", "int", "uint"])"));
  EXPECT_EQ(field.at("properties").at("token"), boost::json::parse(R"({"type": "integer"})"));
  EXPECT_EQ(props.at("commands")
                .at("items")
                .at("properties")
                .at("metrics")
                .at("items")
                .at("properties")
                .at("scale"),
            boost::json::parse(R"({"type": "number"})"));
  EXPECT_EQ(props.at("framing")
                .at("properties")
                .at("checksum")
                .at("properties")
                .at("algorithm")
                .at("enum"),
            boost::json::parse(R"(["crc16-modbus"])"));

  // The fixture schema declares the same draft as the package schema but has no $id member.
  boost::json::value f = boost::json::parse(FixtureSchema());
  EXPECT_EQ(f.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_FALSE(f.as_object().contains("$id"));
  const auto& expect = f.at("properties").at("expect");
  // An empty required list means every member of expect may be left out.
  EXPECT_EQ(expect.at("required"), boost::json::array());
  const auto& encoded = expect.at("properties").at("encoded").at("items");
  // The args of an encoded expectation form an open object, and each of its values must be an
  // integer.
  EXPECT_EQ(
      encoded.at("properties").at("args"),
      boost::json::parse(R"({"type": "object", "additionalProperties": {"type": "integer"}})"));
}

// The example packages and fixtures: read strictly, compile, and their encoded expectations
// (computed outside the engine) agree with the encoder.
TEST(ExamplesTest, ReadCompileAndEncode) {
  // Each name stands for two files, examples/<name>.json and examples/<name>.fixtures.json, read
  // relative to the source tree.
  for (const char* name : {"binary", "zolva"}) {
    SCOPED_TRACE(name);
    std::string package = ReadSourceFile(std::string("examples/") + name + ".json");
    std::string fixtures = ReadSourceFile(std::string("examples/") + name + ".fixtures.json");
    // ReadSourceFile gives an empty string for a file it cannot open, so these asserts stop a
    // missing example before it reaches the compiler.
    ASSERT_FALSE(package.empty());
    ASSERT_FALSE(fixtures.empty());
    CompileResult c = Compile(package);
    // The streamed message is evaluated only when the assertion fails, so diagnostics[0] is read
    // only when the list is non-empty.
    ASSERT_TRUE(c.diagnostics.empty()) << c.diagnostics[0].path << ": " << c.diagnostics[0].message;
    ParsedFixtures f = ParseFixtures(fixtures);
    ASSERT_TRUE(f.diagnostics.empty()) << f.diagnostics[0].message;
    // Without encoded expectations the loop below would check nothing, so their absence counts as
    // a failure.
    ASSERT_TRUE(f.fixtures.expect.encoded.has_value());
    for (const EncodeExpectation& e : *f.fixtures.expect.encoded) {
      EncodeResult r = Encode(*c.compiled, e.command, e.sequence, e.args);
      ASSERT_TRUE(r.diagnostics.empty()) << r.diagnostics[0].message;
      // Both sides are turned into upper-case hex, so a mismatch prints readable bytes.
      EXPECT_EQ(HexUpper(r.frame), HexUpper(*HexDecode(e.hex)));
    }
    // Every request frame the fixture observed decodes against exactly one command.
    for (const Event& ev : f.fixtures.events) {
      // Only request frames that the fixture saw being sent are checked; every other event kind is
      // skipped.
      if (ev.kind != "tx_observed") continue;
      std::string frame = *HexDecode(ev.hex);
      EXPECT_TRUE(checkCRC(*c.compiled, frame));
      // Every rule is tried rather than stopping at the first match, so this catches both a frame
      // that no command accepts and one that two commands accept.
      int matches = 0;
      for (const CommandRule& rule : c.compiled->command_rules)
        matches += MatchesRule(*c.compiled, frame, rule);
      EXPECT_EQ(matches, 1) << ev.hex;
    }
  }
}

TEST(ExamplesTest, ParseFixturesLimits) {
  // 4194305 bytes is one more than 4 MiB (4194304), so this is the smallest input refused for its
  // size.
  ParsedFixtures f = ParseFixtures(std::string(4194305, ' '));
  ASSERT_EQ(f.diagnostics.size(), 1u);
  EXPECT_EQ(f.diagnostics[0].code, "LIMIT_EXCEEDED");
  EXPECT_EQ(f.diagnostics[0].message, "fixture JSON exceeds 4MiB");
  // 70 nested arrays go past the depth limit of 64 and are refused before any shape check runs.
  f = ParseFixtures(std::string(70, '[') + std::string(70, ']'));
  ASSERT_EQ(f.diagnostics.size(), 1u);
  EXPECT_EQ(f.diagnostics[0].code, "LIMIT_EXCEEDED");
  // An empty object parses cleanly and then fails on a missing required member, reported with its
  // path.
  f = ParseFixtures("{}");
  ASSERT_EQ(f.diagnostics.size(), 1u);
  EXPECT_EQ(f.diagnostics[0].code, "BAD_SCHEMA");
  EXPECT_EQ(f.diagnostics[0].message, "/provenance: required field missing");
}

// The expected and actual strings are written as raw JSON rather than quoted strings, so "1"
// appears as the number 1; both come ahead of severity, and source comes last.
TEST(DiagnosticTest, WrittenInRecordOrder) {
  Diagnostic d = ErrorDiagnostic("EXPECTATION_MISMATCH", "/expect", "result count mismatch");
  d.expected = "1";
  d.actual = "[\"a\"]";
  d.source.push_back({7, 0, 3});
  EXPECT_EQ(ToJson(d),
            R"({"expected":1,"actual":["a"],"severity":"error","code":"EXPECTATION_MISMATCH",)"
            R"("path":"/expect","message":"result count mismatch",)"
            R"("source":[{"recordID":7,"start":0,"end":3}]})");
  // A default diagnostic still writes path and message, as empty strings, but leaves out expected,
  // actual and source.
  Diagnostic w;
  w.severity = "warning";
  w.code = "MALFORMED_FRAME";
  EXPECT_EQ(ToJson(w), R"({"severity":"warning","code":"MALFORMED_FRAME","path":"","message":""})");
}

}  // namespace
}  // namespace tw::protocol
