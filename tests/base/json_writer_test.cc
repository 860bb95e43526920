#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace tw {
namespace {

// These helpers start from an empty string, so each case sees only what the append functions
// produce.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

std::string Num(double v) {
  std::string out;
  AppendJsonDouble(out, v);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc é 中 😀", "\"abc é 中 😀\""},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
      {"short control escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1F", 3), R"("\u0000\u0001\u001f")"},
      {"DEL passes", "\x7F", "\"\x7F\""},
      {"lone byte", "a\xFFz", R"("a\ufffdz")"},
      // Each byte of a broken sequence is replaced on its own.
      {"cut sequence", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"cut sequence at the end", "ok\xF0\x9F\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point", "\U0010FFFF", "\"\U0010FFFF\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = Quoted(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever goes in, what comes out is valid JSON.
    boost::system::error_code ec;
    // Boost.JSON serves as an independent check that the escaped text is valid.
    boost::json::parse(got, ec);
    EXPECT_FALSE(ec) << got;
  }
}

TEST(JsonWriterTest, Doubles) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {1.5e-9, "1.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      // From 1e16 to below 1e21 Go writes the shortest digits padded with zeros, not the exact
      // integer (which would be 9223372036854775808 for 2^63).
      {9223372036854775808.0, "9223372036854776000"},
      {-9223372036854775808.0, "-9223372036854776000"},
      {1e16, "10000000000000000"},
      {10000000000000002.0, "10000000000000002"},
      {18014398509481984.0, "18014398509481984"},
      {18446744073709551616.0, "18446744073709552000"},
      {123456789012345678901.0, "123456789012345680000"},
      {999999999999999868928.0, "999999999999999900000"},
      {5e20, "500000000000000000000"},
      {9999999999999998.0, "9999999999999998"},
      {123456789.0, "123456789"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  // Exponent form is used below 1e-6 and from 1e21 up, so 1e-7 gives "1e-7" but 1e-6 gives
  // "0.000001", and 1e20 is written in full while 1e21 gives "1e+21".
  for (const auto& c : cases) EXPECT_EQ(Num(c.v), c.want) << c.want;
}

TEST(JsonWriterTest, DoublesReadBackExactly) {
  // 9007199254740993.0 is 2^53+1, which a double rounds to 2^53, so the digits must reproduce that
  // rounded value; strtod serves as the independent reader.
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e10, 123.456e-8, 9007199254740993.0, 4.35e21, 1e-300}) {
    std::string s = Num(v);
    double back = std::strtod(s.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

TEST(JsonWriterTest, Integers) {
  JsonWriter w;
  // The int64 and uint64 extremes must be written exactly, with Uint taking the value above
  // int64's range.
  w.BeginArray()
      .Int(std::numeric_limits<int64_t>::min())
      .Int(std::numeric_limits<int64_t>::max())
      .Uint(std::numeric_limits<uint64_t>::max())
      .Int(0)
      .Int(-1)
      .EndArray();
  EXPECT_EQ(w.str(), "[-9223372036854775808,9223372036854775807,18446744073709551615,0,-1]");
}

// One document written both ways.
void WriteSample(JsonWriter& w) {
  // Each call returns the writer, so Key chains straight into its value.
  w.BeginObject();
  w.Key("name").String("a<b");
  w.Key("list").BeginArray().Int(1).Bool(true).Null().EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.Key("none").BeginArray().EndArray();
  // Empty containers inside an array check that separators are placed correctly when nothing sits
  // between the brackets.
  w.Key("nested").BeginArray().BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("x").Double(0.5);
  w.EndObject();
}

TEST(JsonWriterTest, CompactAndIndented) {
  JsonWriter compact;
  WriteSample(compact);
  EXPECT_EQ(compact.str(), R"({"name":"a\u003cb","list":[1,true,null],"empty":{},"none":[],)"
                           R"("nested":[{},[]],"x":0.5})");

  // With width 2, each value gets its own line, but empty objects and arrays stay on one line as
  // {} and [].
  JsonWriter indented(2);
  WriteSample(indented);
  EXPECT_EQ(indented.str(), R"({
  "name": "a\u003cb",
  "list": [
    1,
    true,
    null
  ],
  "empty": {},
  "none": [],
  "nested": [
    {},
    []
  ],
  "x": 0.5
})");

  JsonWriter empty(2);
  empty.BeginArray().EndArray();
  // Take yields the text just as str does; an indented empty array still comes out as "[]".
  EXPECT_EQ(empty.Take(), "[]");
}

TEST(JsonWriterTest, RawIsReindented) {
  // The string value holds commas, colons, brackets and an escaped quote, so re-indenting must
  // track strings and never break inside them.
  const char* raw = R"({"a":[1,{"b":"x,y:{[\"]}"}],"e":{},"f":[]})";
  JsonWriter compact;
  compact.BeginObject().Key("r").Raw(raw).Key("n").Int(1).EndObject();
  // In compact mode the raw text is inserted unchanged.
  EXPECT_EQ(compact.str(), std::string(R"({"r":)") + raw + R"(,"n":1})");

  JsonWriter indented(2);
  // A scalar raw value such as 7 only gets its own line and indentation.
  indented.BeginArray().Raw(raw).Raw("7").EndArray();
  EXPECT_EQ(indented.str(), R"([
  {
    "a": [
      1,
      {
        "b": "x,y:{[\"]}"
      }
    ],
    "e": {},
    "f": []
  },
  7
])");
}

}  // namespace
}  // namespace tw
