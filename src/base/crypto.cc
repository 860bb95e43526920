/*
 * Thin wrappers over OpenSSL for hashing, randomness and constant-time comparison, plus a
 * hand-written unpadded base64url encoder and a check for lower-case hex. Sha256Hex builds on
 * Sha256 and the hex helpers.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/hex.h"

namespace tw {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexLower(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // When n is 0 the call is skipped and an empty string is returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return Error("random source failed");
  return out;
}

std::string Base64Url(std::string_view data) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters are reserved for each three bytes, rounded up with no padding: 2 bytes reserve
  // (8 + 2) / 3 = 3.
  out.reserve((data.size() * 4 + 2) / 3);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  // One leftover byte gives two characters and two leftover bytes give three; no '=' is appended.
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Equal-sized empty strings compare equal without calling CRYPTO_memcmp, whose time depends on
  // the length and not on where the bytes differ.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tw
