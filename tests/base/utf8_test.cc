/*
 * Tests the UTF-8 helpers: decoding one character and validating a whole string, round trips
 * through AppendUtf8, and the white-space table. It also tests the streaming decoder
 * DecodeUtf8View. That decoder keeps an incomplete trailing character in a caller-held pending
 * buffer between calls and replaces each invalid run with a single U+FFFD. The fixed streaming
 * cases feed chunks in order and check both the output and the pending bytes after every step. A
 * random-chunking test then shows that where the stream is cut never changes the decoded text.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tw {
namespace {

// U+FFFD written as UTF-8; the expected output for each invalid run.
const std::string kBad = "\uFFFD";

TEST(Utf8Test, DecodeChar) {
  // An invalid input reports size 1, so a caller steps forward one byte and tries again. Empty
  // input reports size 0.
  struct Case {
    std::string in;
    uint32_t cp;
    size_t size;
    bool valid;
  } cases[] = {
      {"", 0xFFFD, 0, false},
      {"A", 'A', 1, true},
      {"é!", 0xE9, 2, true},
      {"中", 0x4E2D, 3, true},
      {"\U0001F600", 0x1F600, 4, true},
      {"\U0010FFFF", 0x10FFFF, 4, true},
      {"\xC0\x80", 0xFFFD, 1, false},          // overlong
      {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xE4\xB8", 0xFFFD, 1, false},          // cut short
      {"\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    Utf8Char ch = DecodeUtf8Char(c.in);
    EXPECT_EQ(ch.code_point, c.cp) << testing::PrintToString(c.in);
    EXPECT_EQ(ch.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(ch.valid, c.valid) << testing::PrintToString(c.in);
    // An empty string is valid as a whole even though DecodeUtf8Char calls it invalid; hence the
    // `|| c.in.empty()`.
    EXPECT_EQ(ValidUtf8(c.in), c.valid || c.in.empty()) << testing::PrintToString(c.in);
  }
  // The eight-byte ASCII skip must not hide a bad byte after it.
  EXPECT_FALSE(ValidUtf8("abcdefgh\xFF"));
  // Multibyte text placed between eight-byte ASCII blocks must pass from the fast path to full
  // decoding and back.
  EXPECT_TRUE(ValidUtf8("abcdefgh中文abcdefgh"));
}

TEST(Utf8Test, AppendRoundTrips) {
  // Values sit at the edges of the encoded lengths: the first and last one-, two- and three-byte
  // code points, the first four-byte one, and U+10FFFF, the highest code point.
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUtf8(s, cp);
    Utf8Char ch = DecodeUtf8Char(s);
    EXPECT_TRUE(ch.valid) << cp;
    EXPECT_EQ(ch.code_point, cp);
    // The decoded size equals the whole string, so AppendUtf8 wrote exactly one character and
    // nothing more.
    EXPECT_EQ(ch.size, s.size());
  }
}

// One call to the streaming decoder: the bytes fed in, the text expected out, and the pending
// bytes expected afterwards.
struct Step {
  std::string bytes;
  std::string out;
  std::string pending_after;
};

TEST(Utf8ViewTest, CarryOverAndReplacement) {
  // Cases cover splits inside two-, three- and four-byte characters, where the leading bytes wait
  // in pending and nothing is output yet. A prefix that can no longer become valid, such as E0 80,
  // or a carried lead byte followed by ASCII, is replaced at once instead of being carried. Bad
  // bytes in a row give one replacement.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"two-byte character split", {{"a\xC3", "a", "\xC3"}, {"\xA9z", "éz", ""}}},
      {"three-byte character split twice",
       {{"\xE4", "", "\xE4"}, {"\xB8", "", "\xE4\xB8"}, {"\xAD", "中", ""}}},
      {"four-byte character split", {{"\xF0\x9F", "", "\xF0\x9F"}, {"\x98\x80", "😀", ""}}},
      {"three of four bytes carried", {{"x\xF0\x9F\x98", "x", "\xF0\x9F\x98"}}},
      {"empty chunk keeps the carry", {{"\xC3", "", "\xC3"}, {"", "", "\xC3"}}},
      {"FF FE is one replacement", {{"\xFF\xFE", kBad, ""}}},
      {"E0 80 at the end is invalid, not carried", {{"\xE0\x80", kBad, ""}}},
      {"invalid run then ASCII",
       {{"\xFF\xFE\x80"
         "abc",
         kBad + "abc", ""}}},
      {"two runs separated by ASCII",
       {{"\xFF"
         "abcdefghij\xFE",
         kBad + "abcdefghij" + kBad, ""}}},
      {"surrogate is one run", {{"\xED\xA0\x80!", kBad + "!", ""}}},
      {"carry then a byte that does not continue it",
       {{"\xC3", "", "\xC3"}, {"A", kBad + "A", ""}}},
      {"invalid run before a cut character", {{"\xFF\xE4\xB8", kBad, "\xE4\xB8"}}},
      {"valid text after a carry", {{"\xE4", "", "\xE4"}, {"\xB8\xAD\xE6\x96\x87", "中文", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pending starts empty for each case and persists across its steps, as a caller keeps it
    // between reads.
    std::string pending;
    for (const auto& s : c.steps) {
      // A fresh out for each step checks each step's output on its own.
      std::string out;
      DecodeUtf8View(pending, s.bytes, out);
      EXPECT_EQ(out, s.out);
      EXPECT_EQ(pending, s.pending_after);
    }
  }
}

// Cutting a stream anywhere gives the same text as one call over the whole stream (the
// invalid runs here always end inside their piece).
TEST(Utf8ViewTest, RandomChunkingMatchesWholeDecode) {
  // Fixed seed, so the same stream and the same cuts occur on every run.
  std::mt19937 rng(11);
  // "\xE4\xB8z" puts a cut-short character before ASCII. Each invalid byte is followed by ASCII
  // within its piece, so that case decodes the same wherever the stream is cut.
  const char* pieces[] = {"abc",
                          "é",
                          "中文",
                          "😀",
                          "\xFF"
                          "a",
                          "\xE4\xB8z",
                          "\r\n"};
  std::string stream;
  for (int i = 0; i < 4000; i++) stream += pieces[rng() % std::size(pieces)];
  std::string whole, none;
  // The stream ends on a complete piece, so decoding it whole must leave nothing pending.
  DecodeUtf8View(none, stream, whole);
  ASSERT_TRUE(none.empty());
  for (int round = 0; round < 20; round++) {
    std::string pending, out;
    for (size_t at = 0; at < stream.size();) {
      // Chunks of 1 to 9 bytes, clamped at the end, so cuts land at every position inside the
      // four-byte character.
      size_t n = std::min<size_t>(1 + rng() % 9, stream.size() - at);
      // out is shared across calls here, so the appended pieces must add up to the one-shot
      // result.
      DecodeUtf8View(pending, std::string_view(stream).substr(at, n), out);
      at += n;
    }
    // Bytes still pending after the last chunk would be text that the whole decode produced but
    // chunking lost.
    ASSERT_TRUE(pending.empty());
    ASSERT_EQ(out, whole);
  }
}

// The one white-space table: its edges, and look-alikes that are not white space.
TEST(Utf8Test, UnicodeSpaceTable) {
  // Edges of the ranges: 0x09-0x0D is the ASCII control run and 0x2000-0x200A is the spaced run;
  // 0x85 and 0x2028/0x2029 are line breaks.
  for (uint32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u,
                     0x202Fu, 0x205Fu, 0x3000u})
    EXPECT_TRUE(IsUnicodeSpace(c)) << std::hex << c;
  // Each value is just outside a range (0x08, 0x0E, 0x84, 0x86, 0x3001), or is a Unicode format
  // character that is not white space (0x180E, 0x200B, 0x2060, 0xFEFF).
  for (uint32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Fu, 0x21u, 0x84u, 0x86u, 0x180Eu, 0x200Bu, 0x2060u,
                     0xFEFFu, 0x3001u})
    EXPECT_FALSE(IsUnicodeSpace(c)) << std::hex << c;
}

}  // namespace
}  // namespace tw
