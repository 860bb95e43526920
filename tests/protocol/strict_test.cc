/*
 * Exercises the strict reader that turns package and fixture JSON into typed structs, through two
 * helpers that return an empty string on success or the reader's message on failure. The cases pin
 * the exact messages for wrong shapes, nulls, unknown and duplicate keys, depth and node limits,
 * token errors, invalid UTF-8 and numbers that do not fit their target type. They also check that
 * valid documents decode into the expected members. Broken documents are made from the shared test
 * packages, either by editing the parsed tree with Mutated or by textual Replace on the source
 * string.
 */
#include "protocol/strict.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_tree.h"
#include "test_packages.h"

namespace tw::protocol {
namespace {

using boost::json::object;
using testing::J;
using testing::kBinaryPackage;
using testing::kDelimiterPackage;
using testing::Mutated;

// An empty string means the read succeeded, so one string comparison checks both success and the
// exact failure message.
std::string ReadPackage(const std::string& text) {
  Package p;
  Status s = strict(text, p);
  return s.ok() ? "" : s.message();
}

std::string ReadFixture(const std::string& text) {
  FixtureSet f;
  Status s = strict(text, f);
  return s.ok() ? "" : s.message();
}

// Replaces the first occurrence of from with to.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // A missing pattern is recorded as a test failure, but the text is returned unchanged, so the
  // caller then sees the result for the unchanged document instead of crashing.
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(StrictTest, ValidPackagesRead) {
  Package p;
  // Both packages are read into the same Package; the binary one has no observer, so the second
  // read must leave observer empty rather than keep the one from the first read.
  ASSERT_TRUE(strict(kDelimiterPackage, p).ok());
  ASSERT_TRUE(p.observer.has_value());
  EXPECT_EQ(p.commands[1].args[0].max, 3);
  EXPECT_EQ(*p.commands[0].fields[0].literal, "PING");
  EXPECT_FALSE(p.commands[0].fields[1].literal.has_value());
  EXPECT_EQ(*p.commands[0].fields[1].token, 1);
  EXPECT_DOUBLE_EQ(p.commands[1].metrics[0].scale, 0.1);
  ASSERT_TRUE(strict(kBinaryPackage, p).ok());
  EXPECT_FALSE(p.observer.has_value());
  // The checksum end of -2 is stored as written, still negative, and not resolved against a frame
  // size.
  EXPECT_EQ(p.framing.checksum->end, -2);
  EXPECT_EQ(p.responses[0].size, 9);
}

TEST(StrictTest, ShapeMessages) {
  struct Case {
    const char* name;
    std::string doc;
    std::string message;
  };
  // Each message starts with a JSON pointer to the offending member, array indexes as numbers, and
  // the root's path is empty, so a top-level array gives ": expected object".
  const Case cases[] = {
      {"top-level array", "[]", ": expected object"},
      {"empty object", "{}", "/schemaVersion: required field missing"},
      {"string for integer",
       Mutated(kBinaryPackage, [](object& p) { p["framing"].as_object()["maxFrame"] = "512"; }),
       "/framing/maxFrame: expected number"},
      {"null token",
       Mutated(kDelimiterPackage,
               [](object& p) {
                 // A present member set to null is refused, while leaving the member out is
                 // accepted (see OmittedOptionalMembersAreAccepted), so null never stands for an
                 // absent token.
                 p["responses"].as_array()[0].at("fields").as_array()[2].as_object()["token"] =
                     nullptr;
               }),
       "/responses/0/fields/2/token: null is not supported"},
      {"null observer", Mutated(kDelimiterPackage, [](object& p) { p["observer"] = nullptr; }),
       "/observer: null is not supported"},
      {"null literal",
       Mutated(kDelimiterPackage,
               [](object& p) {
                 p["commands"].as_array()[0].at("fields").as_array()[0].as_object()["literal"] =
                     nullptr;
               }),
       "/commands/0/fields/0/literal: null is not supported"},
      {"null size uses the type's message",
       Mutated(kBinaryPackage,
               [](object& p) { p["responses"].as_array()[0].as_object()["size"] = nullptr; }),
       "/responses/0/size: expected number"},
      {"null array",
       Mutated(kDelimiterPackage,
               [](object& p) { p["commands"].as_array()[0].as_object()["args"] = nullptr; }),
       "/commands/0/args: expected non-null array"},
      {"null string element",
       Mutated(kDelimiterPackage, [](object& p) { p["capabilities"].as_array()[2] = nullptr; }),
       "/capabilities/2: expected string"},
      {"unknown key",
       Mutated(kDelimiterPackage,
               [](object& p) { p["commands"].as_array()[1].as_object()["timeout"] = 5; }),
       "/commands/1/timeout: unknown field"},
      {"key case",
       Mutated(kDelimiterPackage,
               [](object& p) {
                 // Renaming args to Args shows that keys match case-sensitively: the declared args
                 // member is reported missing instead of Args being taken for it.
                 object& c = p["commands"].as_array()[0].as_object();
                 c["Args"] = c["args"];
                 c.erase("args");
               }),
       "/commands/0/args: required field missing"},
      {"missing terminal",
       Mutated(kDelimiterPackage, [](object& p) { p["lifecycle"].as_object().erase("terminal"); }),
       "/lifecycle/terminal: required field missing"},
      {"declared members before unknown keys",
       Mutated(kDelimiterPackage,
               [](object& p) {
                 // The document holds both an unknown top-level key and a missing declared member,
                 // and the missing member is the one reported.
                 p["zzz"] = 1;
                 p["framing"].as_object().erase("maxFrame");
               }),
       "/framing/maxFrame: required field missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPackage(c.doc), c.message) << c.name;
}

TEST(StrictTest, OmittedOptionalMembersAreAccepted) {
  std::string doc = Mutated(kDelimiterPackage, [](object& p) { p.erase("observer"); });
  EXPECT_EQ(ReadPackage(doc), "");
}

TEST(StrictTest, DuplicateKeys) {
  // The two id members carry the same value and are still refused; the message names the key.
  std::string doc = kDelimiterPackage;
  EXPECT_EQ(ReadPackage(Replace(doc, R"("id": "test-text")", R"("id": "a", "id": "a")")),
            "duplicate key \"id\"");
  // The same key in different objects is fine.
  EXPECT_EQ(ReadPackage(doc), "");
  // Quoting: backslash escapes and non-printable characters escaped.
  EXPECT_EQ(
      ReadPackage(
          R"({"a\"b\\\n\u00ad\u00e9\ud83d\ude00": 1, "a\"b\\\n\u00ad\u00e9\ud83d\ude00": 2})"),
      "duplicate key \"a\\\"b\\\\\\n\\u00ad\xc3\xa9\xf0\x9f\x98\x80\"");
  // Control characters in the repeated key are written as \x escapes in the message, so the
  // message shows every byte.
  EXPECT_EQ(ReadPackage("{\"\\u0001\\u007f\": 1, \"\\u0001\\u007f\": 1}"),
            "duplicate key \"\\x01\\x7f\"");
  // Many keys in one object use the hashed path.
  std::string many = "{";
  // k7 repeats only after k0 to k39, so the duplicate must be found among all earlier keys of the
  // object, not just the last few.
  for (int i = 0; i < 40; i++) many += "\"k" + std::to_string(i) + "\": 0, ";
  many += "\"k7\": 1}";
  EXPECT_EQ(ReadPackage(many), "duplicate key \"k7\"");
}

// Nested(3) is [[[]]].
std::string Nested(int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); }

TEST(StrictTest, DepthAndNodeLimits) {
  // 65 nested arrays: the innermost sits at depth 64 and is read.
  EXPECT_EQ(ReadPackage(Nested(65)), ": expected object");
  // One more level puts the innermost array at depth 65, and the parse is refused before any shape
  // check.
  EXPECT_EQ(ReadPackage(Nested(66)), "JSON depth/node limit exceeded");
  // A scalar inside 64 arrays is at depth 64; inside 65 it is one too deep.
  EXPECT_EQ(ReadPackage(std::string(64, '[') + "0" + std::string(64, ']')), ": expected object");
  EXPECT_EQ(ReadPackage(std::string(65, '[') + "0" + std::string(65, ']')),
            "JSON depth/node limit exceeded");

  // array_of(n) puts n zeros in one array, n+1 values counting the array itself; array_of(3) is
  // [0,0,0].
  auto array_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; i++) s += i ? ",0" : "0";
    return s + "]";
  };
  // The array itself plus its elements: 100000 values read, 100001 refused.
  EXPECT_EQ(ReadPackage(array_of(99999)), ": expected object");
  EXPECT_EQ(ReadPackage(array_of(100000)), "JSON depth/node limit exceeded");
  // Object keys are not values.
  std::string obj = "{";
  // 99999 members with zero values plus the object itself make exactly 100000 values, the limit,
  // so parsing succeeds and the failure comes from the missing schemaVersion.
  for (int i = 0; i < 99999; i++) obj += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  obj += "}";
  EXPECT_EQ(ReadPackage(obj), "/schemaVersion: required field missing");
}

TEST(StrictTest, TokenPassMessages) {
  // Syntax errors carry no JSON pointer; character errors give a zero-based byte offset, so in [1
  // 2] the '2' sits at offset 3.
  const std::pair<std::string, std::string> cases[] = {
      {"{} {}", "trailing JSON data"},
      {"{}]", "trailing JSON data"},
      {"[1,]", "unexpected delimiter"},
      {"{\"a\":}", "unexpected delimiter"},
      {"]", "unexpected delimiter"},
      {"{1:2}", "object key is not string"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"[1 2]", "invalid character '2' after array element at offset 3"},
      {"[01]", "invalid character '1' after array element at offset 2"},
      {"[tru]", "invalid character ']' in literal true at offset 4"},
      {"[\"a\tb\"]", "invalid character '\\t' in string literal at offset 3"},
      {"[\"\\x\"]", "invalid character 'x' in string escape code at offset 3"},
      {"", "unexpected end of JSON input"},
      {"{\"a\": [1, 2", "unexpected end of JSON input"},
      {"[-]", "invalid character ']' in numeric literal at offset 2"},
      {"[1.]", "invalid character ']' after decimal point in numeric literal at offset 3"},
      {"@", "invalid character '@' looking for beginning of value at offset 0"},
  };
  for (const auto& [doc, message] : cases) EXPECT_EQ(ReadPackage(doc), message) << doc;
  // Trailing white space is fine; the document then fails on its shape.
  EXPECT_EQ(ReadPackage("{} \n\t\r "), "/schemaVersion: required field missing");
}

TEST(StrictTest, InvalidUtf8IsRejectedBeforeParsing) {
  // The byte 0xFF never occurs in UTF-8, so even inside an otherwise valid string it makes the
  // whole read fail.
  std::string doc = Replace(kDelimiterPackage, "\"d\"", "\"\xff\"");
  EXPECT_EQ(ReadPackage(doc), "invalid UTF-8 JSON input");
  // Even when the document is also syntactically broken.
  EXPECT_EQ(ReadPackage("{\xc3"), "invalid UTF-8 JSON input");
  // Encoded surrogates are not UTF-8.
  EXPECT_EQ(ReadPackage("[\"\xed\xa0\x80\"]"), "invalid UTF-8 JSON input");
}

// An integer member must be written with no fraction or exponent and must fit int64: 12.0 and 1e3
// are refused though their values are whole, and 9223372036854775808 is one past the int64
// maximum.
TEST(StrictTest, TypedDecode) {
  const std::string doc = kBinaryPackage;
  EXPECT_EQ(ReadPackage(Replace(doc, "\"maxFrame\": 512", "\"maxFrame\": 12.0")),
            "/framing/maxFrame: cannot decode number 12.0 into int64");
  EXPECT_EQ(ReadPackage(Replace(doc, "\"maxFrame\": 512", "\"maxFrame\": 1e3")),
            "/framing/maxFrame: cannot decode number 1e3 into int64");
  EXPECT_EQ(ReadPackage(Replace(doc, "\"maxFrame\": 512", "\"maxFrame\": 9223372036854775808")),
            "/framing/maxFrame: cannot decode number 9223372036854775808 into int64");
  // A float64 overflow such as 1e400 is refused, while an underflow is accepted as zero.
  EXPECT_EQ(ReadPackage(Replace(doc, "\"scale\": 0.1", "\"scale\": 1e400")),
            "/commands/0/metrics/0/scale: cannot decode number 1e400 into float64");
  Package p;
  // -1e-400 underflows to zero and keeps its sign, so the scale becomes negative zero.
  ASSERT_TRUE(strict(Replace(doc, "\"scale\": 0.1", "\"scale\": -1e-400"), p).ok());
  EXPECT_EQ(p.commands[0].metrics[0].scale, 0.0);
  EXPECT_TRUE(std::signbit(p.commands[0].metrics[0].scale));
  // -0 is read as an integer literal and gives 0.
  ASSERT_TRUE(strict(Replace(doc, "\"maxFrame\": 512", "\"maxFrame\": -0"), p).ok());
  EXPECT_EQ(p.framing.maxFrame, 0);
}

TEST(StrictTest, EscapesDecode) {
  // Escapes decode to UTF-8, \/ becomes /, and a lone high surrogate followed by an ordinary
  // character becomes the replacement character instead of an error.
  Package p;
  std::string doc = Replace(kDelimiterPackage, R"("description": "d")",
                            R"("description": "\u00e9\ud83d\ude00\ud800x\n\/")");
  ASSERT_TRUE(strict(doc, p).ok());
  EXPECT_EQ(p.description, "\xc3\xa9\xf0\x9f\x98\x80\xef\xbf\xbdx\n/");
}

// A minimal fixture set with one observed frame and one encoded expectation; metricValues is left
// out so that an absent member can be told apart from an empty one.
const char kFixture[] = R"({"provenance": "p", "oracle": "independent",
  "events": [{"kind": "tx_observed", "atMS": 0, "recordID": 1, "generation": 1, "hex": "00"}],
  "expect": {"resultCount": 1, "outcomes": [],
             "encoded": [{"command": "PING", "sequence": 1, "args": {"a": -5}, "hex": "23"}]}})";

TEST(StrictTest, Fixtures) {
  FixtureSet f;
  ASSERT_TRUE(strict(kFixture, f).ok());
  // outcomes is present but empty, unlike metricValues, which is absent.
  ASSERT_TRUE(f.expect.outcomes.has_value());
  EXPECT_TRUE(f.expect.outcomes->empty());
  EXPECT_FALSE(f.expect.metricValues.has_value());
  EXPECT_EQ(*f.expect.resultCount, 1);
  EXPECT_EQ(f.expect.encoded->at(0).args.at("a"), -5);
  EXPECT_EQ(f.events[0].recordID, 1u);

  const std::string doc = kFixture;
  // Fixtures treat null as packages do: a scalar member gives the null message and an array member
  // gives the non-null-array message.
  EXPECT_EQ(ReadFixture(Replace(doc, "\"resultCount\": 1", "\"resultCount\": null")),
            "/expect/resultCount: null is not supported");
  EXPECT_EQ(ReadFixture(Replace(doc, "\"outcomes\": []", "\"outcomes\": null")),
            "/expect/outcomes: expected non-null array");
  // recordID decodes into uint64, so -1 is refused instead of wrapping.
  EXPECT_EQ(ReadFixture(Replace(doc, "\"recordID\": 1", "\"recordID\": -1")),
            "/events/0/recordID: cannot decode number -1 into uint64");
  // Arg values are int64, so a fraction or a string is refused, and the path ends with the arg's
  // own name.
  EXPECT_EQ(ReadFixture(Replace(doc, "\"a\": -5", "\"a\": 1.5")),
            "/expect/encoded/0/args/a: cannot decode number 1.5 into int64");
  EXPECT_EQ(ReadFixture(Replace(doc, "\"a\": -5", "\"a\": \"x\"")),
            "/expect/encoded/0/args/a: cannot decode string into int64");
  EXPECT_EQ(ReadFixture(Replace(doc, "\"args\": {\"a\": -5}", "\"args\": []")),
            "/expect/encoded/0/args: expected object");
}

}  // namespace
}  // namespace tw::protocol
