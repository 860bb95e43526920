#include "base/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

using F = JsonEscapeFault;

TEST(JsonEscapeTest, ReadsOneEscape) {
  struct Case {
    std::string_view text;  // the escape starts at index 1, after an opening quote
    F fault;
    size_t pos;
    std::string out;
  } cases[] = {
      // The eight short escapes.
      {R"("\"x)", F::kNone, 3, "\""},
      {R"("\\)", F::kNone, 3, "\\"},
      {R"("\/)", F::kNone, 3, "/"},
      {R"("\b)", F::kNone, 3, "\b"},
      {R"("\f)", F::kNone, 3, "\f"},
      {R"("\n)", F::kNone, 3, "\n"},
      {R"("\r)", F::kNone, 3, "\r"},
      {R"("\t")", F::kNone, 3, "\t"},
      // \u in either case, up to three UTF-8 bytes, and NUL.
      {R"("\u0041")", F::kNone, 7, "A"},
      {R"("\u00e9")", F::kNone, 7, "\xC3\xA9"},
      {R"("\u20AC")", F::kNone, 7, "\xE2\x82\xAC"},
      {R"("\u0000")", F::kNone, 7, std::string(1, '\0')},
      // A surrogate pair makes one four-byte character.
      {R"("\uD83D\uDE00")", F::kNone, 13, "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", F::kNone, 13, "\xF4\x8F\xBF\xBF"},
      // Lone surrogates give U+FFFD and leave what follows.
      {R"("\uD800")", F::kNone, 7, "\xEF\xBF\xBD"},
      {R"("\uDC00\uD800")", F::kNone, 7, "\xEF\xBF\xBD"},
      {R"("\uD800\u0041")", F::kNone, 7, "\xEF\xBF\xBD"},
      {R"("\uD800\uD800")", F::kNone, 7, "\xEF\xBF\xBD"},
      {R"("\uD800\n")", F::kNone, 7, "\xEF\xBF\xBD"},
      {R"("\uD800\uDC0)", F::kNone, 7, "\xEF\xBF\xBD"},  // too short to be a pair
      // Bad escapes and digits point at the offending byte.
      {R"("\x")", F::kBadEscape, 2, ""},
      {R"("\U0041")", F::kBadEscape, 2, ""},
      {R"("\u00G1")", F::kBadHex, 5, ""},
      {R"("\u123")", F::kBadHex, 6, ""},
      {R"("\uD800\u12Z4")", F::kBadHex, 11, ""},
      // Truncated input ends at the text's end.
      {R"("\)", F::kTruncated, 2, ""},
      {R"("\u)", F::kTruncated, 3, ""},
      {R"("\u12)", F::kTruncated, 5, ""},
  };
  for (const Case& c : cases) {
    std::string out = "<";
    JsonEscapeRead r = ReadJsonEscape(c.text, 1, out);
    EXPECT_EQ(r.fault, c.fault) << c.text;
    EXPECT_EQ(r.pos, c.pos) << c.text;
    if (c.fault == F::kNone) {
      EXPECT_EQ(out, "<" + c.out) << c.text;
    }
  }
}

}  // namespace
}  // namespace tw
