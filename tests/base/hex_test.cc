/*
 * Tests hex encoding in upper and lower case, and decoding that accepts either case. Decoding
 * returns a status whose error text names the offending character by code point and glyph. A round
 * trip over all 256 byte values ties the two directions together.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(HexTest, Encode) {
  // The explicit length of 5 keeps the leading NUL, which a C-string constructor would stop at.
  std::string bytes("\x00\x0A\x7F\x80\xFF", 5);
  EXPECT_EQ(HexUpper(bytes), "000A7F80FF");
  EXPECT_EQ(HexLower(bytes), "000a7f80ff");
  EXPECT_EQ(HexUpper(""), "");
  std::string out = "AB";
  // AppendHexUpper adds to what out already holds instead of replacing it.
  AppendHexUpper(out, "\x01\xFE");
  EXPECT_EQ(out, "AB01FE");
}

TEST(HexTest, Decode) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;  // bytes, or the error text
  } cases[] = {
      {"", true, ""},
      {"0aFf", true, std::string("\x0A\xFF", 2)},
      {"DEADbeef", true, "\xDE\xAD\xBE\xEF"},
      {"00", true, std::string(1, '\0')},
      {"ABC", false, "hex: odd length hex string"},
      {"A", false, "hex: odd length hex string"},
      {"0G", false, "hex: invalid byte: U+0047 'G'"},
      {"G0", false, "hex: invalid byte: U+0047 'G'"},
      // An invalid character counts before an odd length.
      {"ABG", false, "hex: invalid byte: U+0047 'G'"},
      {"0 ", false, "hex: invalid byte: U+0020 ' '"},
      {"0é", false, "hex: invalid byte: U+00E9 'é'"},
      {"00\xFF"
       "0",
       false, "hex: invalid byte: U+FFFD '\uFFFD'"},
  };
  // A byte that is not valid UTF-8, such as the 0xFF in the last case, is reported as U+FFFD,
  // while é is reported as U+00E9. So the message reads the input as UTF-8 at the bad position.
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    // On success the decoded bytes are compared, and on failure the error text.
    EXPECT_EQ(c.ok ? *r : r.message(), c.want) << c.in;
  }
}

TEST(HexTest, EveryByteRoundTrips) {
  std::string all;
  // Every byte value from 0 to 255 appears once, so both hex cases are checked for every possible
  // byte.
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  auto upper = HexDecode(HexUpper(all));
  auto lower = HexDecode(HexLower(all));
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_EQ(*upper, all);
  EXPECT_EQ(*lower, all);
}

}  // namespace
}  // namespace tw
