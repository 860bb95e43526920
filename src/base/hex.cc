/*
 * Hex encoding writes two digits per byte into space grown once. HexDecode reads digit pairs
 * through HexDigitValue and reports the first bad byte through InvalidByte, which names it as a
 * code point.
 */
#include "base/hex.h"

#include <cstdio>

#include "base/utf8.h"

namespace tw {
namespace {

void AppendHex(std::string& out, std::string_view bytes, const char* digits) {
  size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  char* d = out.data() + at;
  for (unsigned char c : bytes) {
    *d++ = digits[c >> 4];
    *d++ = digits[c & 15];
  }
}

// Names the offending character, decoded as UTF-8 where possible.
Error InvalidByte(std::string_view at) {
  Utf8Char ch = DecodeUtf8Char(at);
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", ch.code_point);
  std::string m = "hex: invalid byte: ";
  m += buf;
  m += " '";
  // An undecodable byte is shown as the UTF-8 replacement character instead of its raw value.
  m += ch.valid ? std::string(at.substr(0, ch.size)) : std::string("\xEF\xBF\xBD");
  m += "'";
  return Error(std::move(m));
}

}  // namespace

void AppendHexUpper(std::string& out, std::string_view bytes) {
  AppendHex(out, bytes, "0123456789ABCDEF");
}

std::string HexUpper(std::string_view bytes) {
  std::string s;
  AppendHexUpper(s, bytes);
  return s;
}

std::string HexLower(std::string_view bytes) {
  std::string s;
  AppendHex(s, bytes, "0123456789abcdef");
  return s;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]);
    int lo = HexDigitValue(text[i + 1]);
    // This is the offset of the first non-digit in the pair: in "abG1" the pair at 2 gives bad =
    // 2.
    size_t bad = hi < 0 ? i : (lo < 0 ? i + 1 : std::string_view::npos);
    if (bad != std::string_view::npos) {
      return InvalidByte(text.substr(bad));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  // A trailing odd digit is checked first, so "abX" reports the invalid byte while "abc" reports
  // the odd length.
  if (i < text.size()) {
    if (HexDigitValue(text[i]) < 0) return InvalidByte(text.substr(i));
    return Error("hex: odd length hex string");
  }
  return out;
}

}  // namespace tw
