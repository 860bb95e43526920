/*
 * Tests ParseJson, which returns a Boost.JSON value and reports failure through an error code,
 * against Boost's own parse. Doubles written by AppendJsonDouble must parse back bit for bit, both
 * directly and through ReadJson into a struct. Number kinds, structure and errors must match
 * Boost's, except that "-0" is kept as a negative double. Comparisons use memcmp on the bits so
 * that -0 and 0 count as different.
 */
#include "base/json_parse.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/json_fields.h"
#include "base/json_writer.h"

namespace tw {
namespace {

// Compares representations, so -0.0 and 0.0 differ, unlike with ==.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

boost::json::value Parse(std::string_view text) {
  boost::system::error_code ec;
  // ParseJson reports failure through ec instead of throwing, and the expectation records the text
  // so a failure names its input.
  boost::json::value v = ParseJson(text, ec);
  EXPECT_FALSE(ec) << text << ": " << ec.message();
  return v;
}

double Nearest(std::string_view text) {
  double v = 0;
  // std::from_chars gives the correctly rounded double as the reference, and it leaves v at 0 if
  // conversion fails.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

struct Rec {
  double Value = 0;
  int64_t Count = 0;
};
constexpr auto JsonFields(const Rec*) {
  return std::make_tuple(Field("value", &Rec::Value), Field("count", &Rec::Count));
}

// The numbers Boost.JSON 1.81 gets wrong: about one in eight of int16 x 0.1.
TEST(JsonParseTest, EveryInt16TimesATenthReadsBackExactly) {
  int boost_off = 0;
  for (int raw = -32768; raw <= 32767; raw++) {
    // This is the product as computed in double; for example, raw 3 gives 0.30000000000000004, not
    // the double nearest to 0.3.
    double want = raw * 0.1;
    std::string text;
    AppendJsonDouble(text, want);
    boost::json::value v = Parse(text);
    // Whole results such as raw 0 or 10 are written "0" and "1", which parse as int64, so both
    // kinds are converted before comparing.
    double got = v.is_double() ? v.get_double() : static_cast<double>(v.as_int64());
    ASSERT_TRUE(SameBits(got, want)) << raw << ": " << text;
    Rec r;
    ASSERT_TRUE(ReadJson(Parse("{\"value\":" + text + "}"), r).ok());
    ASSERT_TRUE(SameBits(r.Value, want)) << raw << ": " << text;
    std::string back;
    AppendJsonDouble(back, r.Value);
    // Writing the value read back must reproduce the same text.
    ASSERT_EQ(back, text);
    // Cases that Boost's own conversion misses are only counted and do not stop the test.
    if (!SameBits(boost::json::parse(text).to_number<double>(), want)) boost_off++;
  }
  // The reason this reader exists; if Boost ever reads these exactly, this says so.
  EXPECT_GT(boost_off, 0);
}

TEST(JsonParseTest, RandomDoublesReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; i++) {
    // Random bit patterns cover subnormals, extreme exponents and both signs. NaN and infinities
    // are skipped because the writer emits them as null.
    uint64_t bits = rng();
    double want;
    std::memcpy(&want, &bits, sizeof want);
    if (!std::isfinite(want)) continue;
    std::string text;
    AppendJsonDouble(text, want);
    // v is not used; the call checks, through Parse's own expectation, that the text is accepted.
    boost::json::value v = Parse(text);
    Rec r;
    ASSERT_TRUE(ReadJson(Parse("{\"value\":" + text + "}"), r).ok()) << text;
    ASSERT_TRUE(SameBits(r.Value, want)) << text;
  }
}

TEST(JsonParseTest, NumberKinds) {
  struct Case {
    const char* text;
    boost::json::kind kind;
  } cases[] = {
      {"0", boost::json::kind::int64},
      {"-1", boost::json::kind::int64},
      {"9223372036854775807", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"9223372036854775808", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"18446744073709551616", boost::json::kind::double_},
      {"-9223372036854775809", boost::json::kind::double_},
      {"-0", boost::json::kind::double_},
      {"-0.0", boost::json::kind::double_},
      {"1.0", boost::json::kind::double_},
      {"1e2", boost::json::kind::double_},
  };
  // Integers take int64 first, then uint64, and a double beyond that; any fraction, any exponent,
  // or "-0" gives a double.
  for (const auto& c : cases) {
    boost::json::value v = Parse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    // Structure and integer kinds are Boost's own, except that "-0" stays a double.
    if (std::string_view(c.text) != "-0") {
      EXPECT_EQ(v.kind(), boost::json::parse(c.text).kind()) << c.text;
    }
  }
  EXPECT_TRUE(std::signbit(Parse("-0").get_double()));
  // == cannot see the sign of zero, so this line checks only the value, while the object case
  // below checks the sign.
  EXPECT_EQ(Parse("[-0]").at(0).get_double(), 0.0);
  EXPECT_TRUE(std::signbit(Parse("{\"a\":-0}").at("a").get_double()));
}

TEST(JsonParseTest, LargeAndTinyLiterals) {
  for (const char* t :
       {"123456789012345678901234567890", "-9223372036854775809", "18446744073709551616", "4.35e21",
        "2.2250738585072011e-308", "4.9406564584124654e-324", "1.7976931348623157e308", "0.1e-5",
        "100000000000000000000000000000000000000000000000000000000000001"}) {
    // Each literal needs more precision than a double holds or sits at the subnormal or maximum
    // edge, and the result must be exactly the nearest double.
    EXPECT_TRUE(SameBits(Parse(t).get_double(), Nearest(t))) << t;
  }
  // Overflow gives infinity, underflow gives zero with its sign kept, and a zero mantissa with a
  // huge exponent stays 0.
  EXPECT_EQ(Parse("1e400").get_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(Parse("-1e400").get_double(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(SameBits(Parse("1e-400").get_double(), 0.0));
  EXPECT_TRUE(SameBits(Parse("-1e-400").get_double(), -0.0));
  EXPECT_TRUE(SameBits(Parse("0.000e999").get_double(), 0.0));
}

TEST(JsonParseTest, ErrorsAreBoostErrors) {
  // Covers empty input, unclosed and trailing-comma structures, trailing data, a leading zero, a
  // missing fraction, a bad escape, invalid UTF-8 and a cut literal.
  for (const char* t :
       {"", "{", "[1,]", "{\"a\":1} x", "01", "1.", "-", "\"\\x\"", "[1] [2]", "\"\xff\"", "nul"}) {
    boost::system::error_code ours, theirs;
    boost::json::value v = ParseJson(t, ours);
    boost::json::parse(t, theirs);
    EXPECT_TRUE(ours) << t;
    EXPECT_EQ(ours, theirs) << t;
    EXPECT_EQ(ours.message(), theirs.message()) << t;
    // On error the returned value is null.
    EXPECT_TRUE(v.is_null());
  }
  // Boost's default depth limit applies.
  std::string deep(33, '[');
  deep += std::string(33, ']');
  boost::system::error_code ours, theirs;
  ParseJson(deep, ours);
  boost::json::parse(deep, theirs);
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(ours);
}

TEST(JsonParseTest, StructureMatchesBoost) {
  const char* doc =
      R"({"a":[1,2,{"b":null,"c":true,"d":false}],"e":"x\u00e9\ud83d\ude00\n","f":{},"g":[],)"
      R"("h":"","a2":-5,"big":18446744073709551615,"k":1.5})";
  EXPECT_EQ(Parse(doc), boost::json::parse(doc));
  // Whitespace around a top-level value is ignored.
  EXPECT_EQ(Parse("  7 \n"), boost::json::parse("7"));
}

TEST(JsonParseTest, NegativeZeroReadsIntoIntegersAsZero) {
  Rec r;
  r.Count = 5;
  ASSERT_TRUE(ReadJson(Parse(R"({"value":-0,"count":-0})"), r).ok());
  // -0 read into an int64 gives 0, while the double field keeps the sign.
  EXPECT_EQ(r.Count, 0);
  EXPECT_TRUE(std::signbit(r.Value));
  std::string back;
  AppendJsonDouble(back, r.Value);
  EXPECT_EQ(back, "-0");
  // Other fractions are still no integers.
  EXPECT_FALSE(ReadJson(Parse(R"({"count":0.5})"), r).ok());
  // 1.0 is refused as well: an integer field takes an integer literal or -0, not a double with a
  // zero fraction.
  EXPECT_FALSE(ReadJson(Parse(R"({"count":1.0})"), r).ok());
}

}  // namespace
}  // namespace tw
