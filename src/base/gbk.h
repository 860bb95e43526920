// GBK text in the code page 936 form (the single byte 0x80 is the euro sign), by lookup
// tables built once from the C library's converter.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// Decodes GBK bytes to UTF-8. Bytes 0x00-0x7F pass through, 0x80 is U+20AC, a lead byte
// 0x81-0xFE with a trail byte in 0x40-0x7E or 0x80-0xFE is one pair (U+FFFD when the pair
// maps to nothing); a lead byte followed by anything else, or at the end, and 0xFF give
// U+FFFD for that one byte.
void GbkDecode(std::string_view bytes, std::string& out);
std::string GbkDecode(std::string_view bytes);

// The log's GBK view with the carry-over of a lead byte cut off at the end of a chunk:
// scanning pending + bytes, 0x00-0x80 and 0xFF are one character, 0x81-0xFE take the next
// byte too; a lead byte that is last becomes the new pending byte.
void DecodeGbkView(std::string& pending, std::string_view bytes, std::string& out);

// The pending byte DecodeGbkView(pending, bytes, out) leaves, without decoding: the parity of
// the run of lead bytes at the end of the input (every lead byte is also a trail byte).
void GbkPendingAfter(std::string& pending, std::string_view bytes);

// Encodes UTF-8 text to GBK. Fails on invalid UTF-8 and on a character GBK cannot represent
// (the error names it: "gbk: character U+00E9 cannot be encoded").
Result<std::string> GbkEncode(std::string_view utf8);

}  // namespace tw
