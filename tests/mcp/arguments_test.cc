/*
 * Tests the argument reader for tool calls and the typed getters built on it. ReadArguments takes
 * the raw arguments text and an Allowed set of names, each marked required or not. It returns
 * either ArgValues, which map each name to the raw JSON text of its value, or an RpcError carrying
 * a fixed message. BoundedText and IntegerArg then read one string or integer out of those
 * ArgValues, and they too answer bad input with an RpcError. The cases below pin both the accepted
 * forms and the exact error texts.
 */
#include "mcp/arguments.h"

#include <gtest/gtest.h>

#include <string>

namespace tw::mcp {
namespace {

// One raw arguments text and the message it must produce; an empty error means the call must
// succeed.
struct ArgCase {
  std::string raw;
  std::string error;  // empty: accepted
};

TEST(ReadArguments, MessagesFollowTheInputOrder) {
  // The flag marks required names: a missing pkgJSON or fixturesJSON is reported, while section
  // may be left out, as the last accepted case shows.
  const Allowed allowed = {{"pkgJSON", true}, {"fixturesJSON", true}, {"section", false}};
  // The cases show the order of checks: the top-level shape first, then each key in input order,
  // with unknown names reported before duplicates or bad values, then the object's own syntax, and
  // missing required names last. For "{}" the name reported is pkgJSON.
  const ArgCase cases[] = {
      {"", "arguments must be an object"},
      {"null", "arguments must be an object"},
      {"[1]", "arguments must be an object"},
      {" \"x\"", "arguments must be an object"},
      {"{1:2}", "invalid object key"},
      {"{\"other\":1}", "unknown argument other"},
      // Unknown keys are reported before duplicates and values, in input order.
      {"{\"pkgJSON\":\"a\",\"zz\":null}", "unknown argument zz"},
      {"{\"pkgJSON\":\"a\",\"pkgJSON\":\"a\"}", "duplicate argument pkgJSON"},
      {"{\"pkgJSON\":null,\"fixturesJSON\":\"b\"}", "invalid/null argument pkgJSON"},
      {"{\"pkgJSON\":\"a\",\"fixturesJSON\":nul}", "invalid/null argument fixturesJSON"},
      {"{\"pkgJSON\":\"a\",\"fixturesJSON\":[1,}", "invalid/null argument fixturesJSON"},
      {"{\"pkgJSON\":\"a\",\"fixturesJSON\":\"b\"", "incomplete argument object"},
      {"{\"pkgJSON\":\"a\" \"fixturesJSON\":\"b\"}", "incomplete argument object"},
      {"{\"pkgJSON\":\"a\",\"fixturesJSON\":\"b\"} {}", "trailing argument data"},
      {"{\"pkgJSON\":\"a\"}", "missing argument fixturesJSON"},
      {"{}", "missing argument pkgJSON"},
      {" {\"fixturesJSON\":\"b\", \"pkgJSON\":{\"k\":[1,2]} } ", ""},
  };
  for (const ArgCase& c : cases) {
    auto r = ReadArguments(c.raw, allowed);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<ArgValues>(r)) << c.raw;
    } else {
      ASSERT_TRUE(std::holds_alternative<RpcError>(r)) << c.raw;
      // Every rejection carries the same code, -32602; only the message tells the cases apart.
      EXPECT_EQ(std::get<RpcError>(r).code, -32602);
      EXPECT_EQ(std::get<RpcError>(r).message, c.error) << c.raw;
    }
  }
}

TEST(ReadArguments, KeepsRawValueBytes) {
  auto r = ReadArguments("{\"a\" : [ 1 , {\"b\":2} ] ,\"c\":\"x\\u0041\"}",
                         {{"a", false}, {"c", false}});
  ASSERT_TRUE(std::holds_alternative<ArgValues>(r));
  const ArgValues& v = std::get<ArgValues>(r);
  EXPECT_EQ(v.at("a"), "[ 1 , {\"b\":2} ]");
  EXPECT_EQ(v.at("c"), "\"x\\u0041\"");
}

// A text one byte over kMaxArgumentBytes is refused even though it is all whitespace and the
// allowed set is empty.
TEST(ReadArguments, RefusesOversizeBeforeReading) {
  std::string raw(kMaxArgumentBytes + 1, ' ');
  auto r = ReadArguments(raw, {});
  ASSERT_TRUE(std::holds_alternative<RpcError>(r));
  EXPECT_EQ(std::get<RpcError>(r).message, "arguments exceed 9MiB");
}

// Flattens BoundedText's result into one string, with errors prefixed by "error: ", so each
// expectation below is a plain string comparison.
std::string Text(const ArgValues& v, std::string_view key, size_t max) {
  auto r = BoundedText(v, key, max);
  if (auto* e = std::get_if<RpcError>(&r)) return "error: " + e->message;
  return std::get<std::string>(r);
}

TEST(BoundedText, LimitsDecodedAndEncodedSize) {
  const size_t max = 8;
  std::string exact = std::string("\"").append(8, 'a').append("\"");
  std::string over = std::string("\"").append(9, 'a').append("\"");
  // Six escaped bytes per character are allowed up to the decoded limit...
  std::string escaped = "\"";
  for (int i = 0; i < 8; i++) escaped += "\\u0041";
  escaped += "\"";
  // ...one more encoded byte is refused before decoding.
  std::string tooLong = escaped.substr(0, escaped.size() - 1) + " \"";
  ArgValues v = {{"exact", exact},     {"over", over},
                 {"escaped", escaped}, {"long", tooLong},
                 {"number", "12"},     {"utf8", "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\""}};
  // An absent key yields an empty string, not an error.
  EXPECT_EQ(Text(v, "absent", max), "");
  EXPECT_EQ(Text(v, "exact", max), std::string(8, 'a'));
  EXPECT_EQ(Text(v, "over", max), "error: over must be a bounded string");
  EXPECT_EQ(Text(v, "escaped", max), "AAAAAAAA");
  EXPECT_EQ(Text(v, "long", max), "error: long exceeds encoded size limit");
  // The raw text 12 is refused: only JSON strings are accepted.
  EXPECT_EQ(Text(v, "number", max), "error: number must be a bounded string");
  // The limit counts UTF-8 bytes: five two-byte characters are 10 bytes.
  EXPECT_EQ(Text(v, "utf8", max), "error: utf8 must be a bounded string");
}

// Zero, 21, fractions, exponents, quoted numbers, booleans, negatives and a value beyond int64
// range are all refused with the caller's own message.
TEST(IntegerArg, AcceptsOnlyPlainIntegersInRange) {
  const std::pair<std::string, bool> cases[] = {
      {"1", true},      {"20", true},
      {"0", false},     {"21", false},
      {"1.0", false},   {"1e1", false},
      {"\"5\"", false}, {"true", false},
      {"-1", false},    {"99999999999999999999", false},
  };
  for (const auto& [raw, ok] : cases) {
    ArgValues v = {{"limit", raw}};
    auto r = IntegerArg(v, "limit", 10, 1, 20, "limit must be integer 1..20");
    EXPECT_EQ(std::holds_alternative<int64_t>(r), ok) << raw;
    if (!ok) {
      EXPECT_EQ(std::get<RpcError>(r).message, "limit must be integer 1..20");
    }
  }
  // An absent key yields the default, 10, and the message "x" is never used.
  auto d = IntegerArg({}, "limit", 10, 1, 20, "x");
  EXPECT_EQ(std::get<int64_t>(d), 10);
}

}  // namespace
}  // namespace tw::mcp
