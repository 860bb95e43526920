// SHA-256, random bytes, unpadded base64url and constant-time comparison (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// n cryptographically random bytes.
Result<std::string> RandomBytes(size_t n);
std::string Base64Url(std::string_view data);  // unpadded
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// True for exactly 64 characters from 0-9a-f.
bool IsLowerHex64(std::string_view s);

}  // namespace tw
