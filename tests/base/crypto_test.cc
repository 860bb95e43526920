/*
 * Checks the crypto helpers: SHA-256 against fixed expected digests for empty, short, two-block
 * and million-byte inputs, unpadded URL-safe Base64, random byte generation, length-aware
 * constant-time string comparison, and validation of 64-character lowercase hex.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

TEST(CryptoTest, Sha256KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The raw digest is 32 bytes whose first and last values match the first and last hex pairs of
  // the expected abc digest.
  Sha256Digest d = Sha256("abc");
  EXPECT_EQ(d[0], 0xBA);
  EXPECT_EQ(d[31], 0xAD);
}

TEST(CryptoTest, Base64UrlUnpadded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "-_8"},  // the two URL-safe letters
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  // Unpadded output gives 4 characters per 3 bytes, 2 for a 1-byte remainder and 3 for 2 bytes;
  // 0xFB 0xFF splits into 6-bit groups 62, 63, 60, giving '-', '_', '8'.
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.want) << c.in;

  auto key = RandomBytes(32);
  ASSERT_TRUE(key.ok());
  ASSERT_EQ(key->size(), 32u);
  std::string text = Base64Url(*key);
  // 32 bytes is 256 bits; 256/6 rounds up to 43 characters with no padding.
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(CryptoTest, RandomBytesDiffer) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two equal 32-byte draws are vanishingly unlikely, so equality signals a broken source.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  // Differing lengths must compare unequal even when one is a prefix of the other.
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(CryptoTest, IsLowerHex64) {
  std::string good = Sha256Hex("x");
  EXPECT_TRUE(IsLowerHex64(good));
  std::string upper = good;
  // Uppercase hex is rejected, as are 63 and 65 characters and a non-hex letter.
  upper[0] = 'A';
  EXPECT_FALSE(IsLowerHex64(upper));
  EXPECT_FALSE(IsLowerHex64(good.substr(1)));
  EXPECT_FALSE(IsLowerHex64(good + "0"));
  std::string g = good;
  g[10] = 'g';
  EXPECT_FALSE(IsLowerHex64(g));
  EXPECT_FALSE(IsLowerHex64(""));
}

}  // namespace
}  // namespace tw
