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

}  // namespace tw
