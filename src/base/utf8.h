// UTF-8 validation and the log's UTF-8 view with carry-over of cut characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

struct Utf8Char {
  uint32_t code_point;  // U+FFFD when invalid
  size_t size;          // bytes consumed (1 when invalid, 0 for empty input)
  bool valid;
};

// Decodes the first character of s.
Utf8Char DecodeUtf8Char(std::string_view s);
bool ValidUtf8(std::string_view s);
// White space as Unicode defines it: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsUnicodeSpace(uint32_t code_point);
void AppendUtf8(std::string& out, uint32_t code_point);

// Decodes pending + bytes into out: every run of invalid bytes becomes one U+FFFD. When the
// input ends with the valid beginning of a multi-byte character that is merely cut short,
// those bytes (at most 3) are left in pending for the next call; otherwise pending is emptied.
void DecodeUtf8View(std::string& pending, std::string_view bytes, std::string& out);

// The pending bytes DecodeUtf8View(pending, bytes, out) leaves, without decoding: only the
// last three bytes of pending + bytes decide them (a cut character starts with a lead byte,
// which no earlier sequence can span).
void Utf8PendingAfter(std::string& pending, std::string_view bytes);

}  // namespace tw
