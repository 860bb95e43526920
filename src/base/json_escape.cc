#include "base/json_escape.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace tw {
namespace {

// Four hexadecimal digits at s[*pos], advancing past them; a fault otherwise.
JsonEscapeFault Hex4(std::string_view s, size_t* pos, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++, ++*pos) {
    if (*pos >= s.size()) return JsonEscapeFault::kTruncated;
    int h = HexDigitValue(s[*pos]);
    if (h < 0) return JsonEscapeFault::kBadHex;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  *out = v;
  return JsonEscapeFault::kNone;
}

}  // namespace

JsonEscapeRead ReadJsonEscape(std::string_view s, size_t at, std::string& out) {
  size_t p = at + 1;
  if (p >= s.size()) return {JsonEscapeFault::kTruncated, s.size()};
  char simple = 0;
  switch (s[p]) {
    case '"':
    case '\\':
    case '/':
      simple = s[p];
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return {JsonEscapeFault::kBadEscape, p};
  }
  if (simple) {
    out.push_back(simple);
    return {JsonEscapeFault::kNone, p + 1};
  }
  p++;
  uint32_t r;
  if (JsonEscapeFault f = Hex4(s, &p, &r); f != JsonEscapeFault::kNone)
    return {f, f == JsonEscapeFault::kTruncated ? s.size() : p};
  if (r >= 0xD800 && r < 0xDC00) {
    if (s.size() - p >= 6 && s[p] == '\\' && s[p + 1] == 'u') {
      size_t q = p + 2;
      uint32_t lo;
      if (JsonEscapeFault f = Hex4(s, &q, &lo); f != JsonEscapeFault::kNone) return {f, q};
      if (lo >= 0xDC00 && lo < 0xE000) {
        r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
        p = q;
      } else {
        // p stays before the second escape, so the next call reads that escape on its own.
        r = 0xFFFD;
      }
    } else {
      r = 0xFFFD;
    }
  } else if (r >= 0xDC00 && r < 0xE000) {
    r = 0xFFFD;
  }
  AppendUtf8(out, r);
  return {JsonEscapeFault::kNone, p};
}

}  // namespace tw
