/*
 * Tests conversion between GBK bytes and UTF-8 in both directions, plus a streaming decoder that
 * carries a trailing lead byte from one chunk to the next. Fixed tables check chosen bytes, and an
 * exhaustive loop checks that every mapped lead/trail pair round-trips. A random chunking test
 * checks that DecodeGbkView over any split equals GbkDecode on the whole stream. GbkDecode returns
 * a string and marks bad bytes with U+FFFD. GbkEncode returns a status that fails on characters
 * with no GBK form or on invalid UTF-8.
 */
#include "base/gbk.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tw {
namespace {

// One case is checked in both directions: gbk is the byte form, and utf8 is the text it must
// decode to and encode back from.
struct TableCase {
  const char* name;
  std::string gbk;
  std::string utf8;
};

TEST(GbkTest, TableBothWays) {
  const TableCase cases[] = {
      {"ascii", "Temp=21.5\r\n", "Temp=21.5\r\n"},
      {"nul and del", std::string("\x00\x7F", 2), std::string("\x00\x7F", 2)},
      {"chinese", "\xD6\xD0\xCE\xC4", "中文"},
      {"euro single byte", "\x80", "€"},
      {"e acute", "\xA8\xA6", "é"},
      {"mixed",
       "A\xD6\xD0"
       "1\x80",
       "A中1€"},
      {"middle dot", "\xA1\xA4", "·"},
  };
  for (const auto& c : cases) {
    // Each failure is labelled with the case name, since every case runs the same assertions.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GbkDecode(c.gbk), c.utf8);
    auto enc = GbkEncode(c.utf8);
    ASSERT_TRUE(enc.ok()) << enc.message();
    EXPECT_EQ(*enc, c.gbk);
  }
}

TEST(GbkTest, DecodeInvalidBytes) {
  const TableCase cases[] = {
      {"0xFF", "\xFF", "\uFFFD"},
      {"lone lead at end", "A\x81", "A\uFFFD"},
      {"lead then space: trail decoded on its own", "\x81 x", "\uFFFD x"},
      {"lead then 0x7F", "\xD6\x7F", "\uFFFD\x7F"},
      {"lead then 0xFF", "\xD6\xFF", "\uFFFD\uFFFD"},
      // A pair in the trail range that maps to nothing is one replacement, not two.
      {"unmapped pair", "\xAA\xA1Z", "\uFFFDZ"},
      // D6 D6 is a pair (种); the D0 left at the end is a lone lead.
      {"lead then lead pairs them", "\xD6\xD6\xD0", "种\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GbkDecode(c.gbk), c.utf8);
  }
}

// Every mapped pair decodes to one character that encodes back to the same pair.
TEST(GbkTest, EveryPairRoundTrips) {
  int mapped = 0;
  for (int lead = 0x81; lead <= 0xFE; lead++) {
    for (int trail = 0x40; trail <= 0xFE; trail++) {
      // 0x7F is not a trail byte, so that pair is skipped.
      if (trail == 0x7F) continue;
      std::string pair{static_cast<char>(lead), static_cast<char>(trail)};
      std::string u = GbkDecode(pair);
      // A result of U+FFFD means the pair is unmapped, so only mapped pairs are counted and
      // encoded back.
      if (u == "\uFFFD") continue;
      mapped++;
      auto back = GbkEncode(u);
      ASSERT_TRUE(back.ok()) << back.message();
      // On failure the lead and trail are printed in hex to name the pair that did not come back.
      ASSERT_EQ(*back, pair) << std::hex << lead << " " << trail;
    }
  }
  // GBK holds over 21,000 pairs; far fewer means the table was not built.
  EXPECT_GT(mapped, 21000);
}

TEST(GbkTest, EncodeFailures) {
  // Both failures put the code point in the message as U+ followed by at least four uppercase hex
  // digits.
  auto emoji = GbkEncode("ok \U0001F600");
  ASSERT_FALSE(emoji.ok());
  EXPECT_EQ(emoji.message(), "gbk: character U+1F600 cannot be encoded");

  auto yen = GbkEncode("\u00A5");
  ASSERT_FALSE(yen.ok());
  EXPECT_EQ(yen.message(), "gbk: character U+00A5 cannot be encoded");

  // 0xC3 opens a two-byte UTF-8 sequence that is cut off at the end of the input.
  auto bad = GbkEncode("a\xC3");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("invalid UTF-8"), std::string::npos) << bad.message();

  auto empty = GbkEncode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// One chunk passed to DecodeGbkView: out is the text that this call alone appends, and
// pending_after is what the carry must hold after the call.
struct ViewStep {
  std::string bytes;
  std::string out;
  std::string pending_after;
};

TEST(GbkViewTest, CarryOver) {
  struct Case {
    const char* name;
    std::vector<ViewStep> steps;
  };
  // A trailing lead byte goes into pending instead of out and is joined with the next chunk's
  // first byte. For example, "A\xD6" gives "A" and carries D6; then "\xD0\xCE\xC4" gives 中 from D6
  // D0 and 文 from CE C4.
  const Case cases[] = {
      {"pair split across chunks", {{"A\xD6", "A", "\xD6"}, {"\xD0\xCE\xC4", "中文", ""}}},
      {"only the lead byte", {{"\xD6", "", "\xD6"}, {"\xD0", "中", ""}}},
      {"empty chunk keeps the carry", {{"\xD6", "", "\xD6"}, {"", "", "\xD6"}, {"\xD0", "中", ""}}},
      {"0x80 and 0xFF at the end are not carried", {{"\x80", "€", ""}, {"\xFF", "\uFFFD", ""}}},
      {"carried lead with a non-trail", {{"\xD6", "", "\xD6"}, {" x", "\uFFFD x", ""}}},
      {"carried lead then new carry", {{"\xD6", "", "\xD6"}, {"\xD0\xCE", "中", "\xCE"}}},
      {"lead after a pair is carried", {{"\xD6\xD0\xCE", "中", "\xCE"}}},
      {"second byte of a pair is not a lead", {{"\xD6\xD6", "种", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // pending lives across all steps of a case as the carry, while out is fresh each step so only
    // that step's output is compared.
    std::string pending;
    for (const auto& s : c.steps) {
      std::string out;
      DecodeGbkView(pending, s.bytes, out);
      EXPECT_EQ(out, s.out);
      EXPECT_EQ(pending, s.pending_after);
    }
  }
}

// Cutting a stream anywhere gives the same text as decoding it whole.
TEST(GbkViewTest, RandomChunkingMatchesWholeDecode) {
  // The fixed seed makes the stream and the cut points the same on every run.
  std::mt19937 rng(7);
  std::string stream;
  const char* pieces[] = {"abc",  "\xD6\xD0", "\xCE\xC4", "\x80",
                          "\xFF", "\x81 ",    "\r\n",     "\xA8\xA6"};
  // The pieces include lone 0x80 and 0xFF, a lead followed by a space, and complete pairs, so cuts
  // land inside pairs and next to bytes that must not be carried.
  for (int i = 0; i < 4000; i++) stream += pieces[rng() % std::size(pieces)];
  // Ending with ASCII means the last chunk never ends on a lead, so pending must be empty once the
  // stream is done.
  stream += "end";
  std::string whole = GbkDecode(stream);
  for (int round = 0; round < 20; round++) {
    std::string pending, out;
    size_t at = 0;
    while (at < stream.size()) {
      // Chunks are 1 to 9 bytes long, clipped to what remains, and out accumulates across the
      // calls.
      size_t n = std::min<size_t>(1 + rng() % 9, stream.size() - at);
      DecodeGbkView(pending, std::string_view(stream).substr(at, n), out);
      at += n;
    }
    ASSERT_TRUE(pending.empty());
    ASSERT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace tw
