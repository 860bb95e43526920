// Hexadecimal text.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

std::string HexUpper(std::string_view bytes);  // "0A1B", no separators
std::string HexLower(std::string_view bytes);
void AppendHexUpper(std::string& out, std::string_view bytes);
// Decodes digit pairs (either case). Errors: "hex: odd length hex string",
// "hex: invalid byte: U+0047 'G'".
Result<std::string> HexDecode(std::string_view text);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tw
