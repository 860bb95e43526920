#include "base/gbk.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/utf8.h"

namespace tw {
namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr unsigned kLeadFirst = 0x81;
constexpr unsigned kLeadLast = 0xFE;
constexpr unsigned kTrailFirst = 0x40;
// Trail bytes 0x40-0xFE; 0x7F is never a trail but keeps the index arithmetic simple.
constexpr size_t kTrailSpan = 0xFF - kTrailFirst;
constexpr size_t kPairSlots = (kLeadLast - kLeadFirst + 1) * kTrailSpan;

inline bool IsLead(unsigned char c) { return c >= kLeadFirst && c <= kLeadLast; }
inline bool IsTrail(unsigned char c) { return c >= kTrailFirst && c != 0x7F && c != 0xFF; }
inline size_t PairIndex(unsigned char lead, unsigned char trail) {
  return (lead - kLeadFirst) * kTrailSpan + (trail - kTrailFirst);
}

// Both directions of the code page, filled once from iconv. 0 marks "no mapping": U+0000 is
// only ever the single byte 0x00, never a pair.
struct Tables {
  uint32_t single[256];
  uint16_t pair[kPairSlots];
  uint16_t encode[0x10000];  // code point -> GBK bytes (one byte when < 0x100)

  Tables() {
    std::memset(pair, 0, sizeof pair);
    std::memset(encode, 0, sizeof encode);
    iconv_t cd = iconv_open("UTF-32LE", "CP936");
    for (unsigned b = 0; b < 256; b++) single[b] = kReplacement;
    for (unsigned b = 0; b < 0x80; b++) single[b] = b;
    if (cd != reinterpret_cast<iconv_t>(-1)) {
      for (unsigned b = 0x80; b < 256; b++) {
        unsigned char in[1] = {static_cast<unsigned char>(b)};
        uint32_t cp;
        if (Convert(cd, in, 1, &cp)) single[b] = cp;
      }
      for (unsigned lead = kLeadFirst; lead <= kLeadLast; lead++) {
        for (unsigned trail = kTrailFirst; trail < 0xFF; trail++) {
          if (trail == 0x7F) continue;
          unsigned char in[2] = {static_cast<unsigned char>(lead),
                                 static_cast<unsigned char>(trail)};
          uint32_t cp;
          if (Convert(cd, in, 2, &cp) && cp > 0 && cp < 0x10000 && cp != kReplacement) {
            pair[PairIndex(in[0], in[1])] = static_cast<uint16_t>(cp);
          }
        }
      }
      iconv_close(cd);
    }
    // The code page 936 form: 0x80 is the euro sign whatever the converter says, and the
    // remaining lone lead bytes and 0xFF map to nothing.
    single[0x80] = 0x20AC;
    for (unsigned b = kLeadFirst; b < 256; b++) single[b] = kReplacement;

    for (unsigned lead = kLeadFirst; lead <= kLeadLast; lead++) {
      for (unsigned trail = kTrailFirst; trail < 0xFF; trail++) {
        if (trail == 0x7F) continue;
        uint16_t cp = pair[PairIndex(lead, trail)];
        if (cp != 0 && encode[cp] == 0) encode[cp] = static_cast<uint16_t>(lead << 8 | trail);
      }
    }
    // The single byte wins for the euro sign, as the code page writes it.
    encode[0x20AC] = 0x80;
  }

  // Converts exactly one character of n input bytes; false unless iconv consumed them all
  // and produced one code point.
  static bool Convert(iconv_t cd, unsigned char* in, size_t n, uint32_t* cp) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    unsigned char out[16];
    char* ip = reinterpret_cast<char*>(in);
    char* op = reinterpret_cast<char*>(out);
    size_t il = n, ol = sizeof out;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0 || sizeof out - ol != 4)
      return false;
    *cp = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
          static_cast<uint32_t>(out[2]) << 16 | static_cast<uint32_t>(out[3]) << 24;
    return true;
  }
};

const Tables& GetTables() {
  // Built on first use; function-local statics are initialised exactly once across threads.
  static const std::unique_ptr<const Tables> t = std::make_unique<const Tables>();
  return *t;
}

inline void Append3(char*& d, uint32_t c) {
  if (c < 0x800) {
    *d++ = static_cast<char>(0xC0 | (c >> 6));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *d++ = static_cast<char>(0xE0 | (c >> 12));
    *d++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes p[0..n) into out. With carry set, a lead byte that is the last byte is not decoded
// and the number of bytes consumed (n - 1) is returned; otherwise it becomes U+FFFD.
size_t DecodeSpan(const unsigned char* p, size_t n, bool carry, std::string& out) {
  const Tables& t = GetTables();
  // No character grows by more than three times its bytes (one byte -> up to three).
  size_t at = out.size();
  out.resize(at + n * 3);
  char* base = out.data();
  char* d = base + at;
  size_t i = 0;
  while (i < n) {
    // ASCII passes through eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      std::memcpy(d, p + i, 8);
      d += 8;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      *d++ = static_cast<char>(c);
      i++;
      continue;
    }
    if (IsLead(c)) {
      if (i + 1 < n) {
        unsigned char c1 = p[i + 1];
        if (IsTrail(c1)) {
          uint16_t cp = t.pair[PairIndex(c, c1)];
          Append3(d, cp != 0 ? cp : kReplacement);
          i += 2;
          continue;
        }
      } else if (carry) {
        break;
      }
      Append3(d, kReplacement);
      i++;
      continue;
    }
    Append3(d, t.single[c]);
    i++;
  }
  out.resize(d - base);
  return i;
}

}  // namespace

void GbkDecode(std::string_view bytes, std::string& out) {
  DecodeSpan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false, out);
}

std::string GbkDecode(std::string_view bytes) {
  std::string out;
  GbkDecode(bytes, out);
  return out;
}

void DecodeGbkView(std::string& pending, std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size();
  if (!pending.empty()) {
    if (n == 0) return;
    // The carried lead byte and the first new byte form one character (or, when that byte
    // is no trail, a U+FFFD followed by the byte on its own, which is never a lead).
    unsigned char pair[2] = {static_cast<unsigned char>(pending[0]), p[0]};
    DecodeSpan(pair, 2, false, out);
    pending.clear();
    p++;
    n--;
  }
  size_t used = DecodeSpan(p, n, true, out);
  if (used < n) pending.assign(reinterpret_cast<const char*>(p + used), n - used);
}

void GbkPendingAfter(std::string& pending, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t start = 0;
  if (!pending.empty()) {
    if (n == 0) return;  // the carried byte waits on
    // The carried byte and the first new byte are one step; the next byte starts a character.
    start = 1;
  }
  // A byte that is no lead byte ends a character whichever way it is read, so the character
  // after it starts a boundary; from there on the lead bytes pair up.
  size_t i = n;
  while (i > start && IsLead(p[i - 1])) i--;
  if ((n - i) % 2 == 1) {
    pending.assign(1, static_cast<char>(p[n - 1]));
  } else {
    pending.clear();
  }
}

Result<std::string> GbkEncode(std::string_view utf8) {
  const Tables& t = GetTables();
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0, n = utf8.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    Utf8Char ch = DecodeUtf8Char(utf8.substr(i));
    if (!ch.valid) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "gbk: invalid UTF-8 byte 0x%02X at offset %zu", c, i);
      return Error(buf);
    }
    uint16_t g = ch.code_point < 0x10000 ? t.encode[ch.code_point] : 0;
    if (g == 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "gbk: character U+%04X cannot be encoded", ch.code_point);
      return Error(buf);
    }
    if (g < 0x100) {
      out.push_back(static_cast<char>(g));
    } else {
      out.push_back(static_cast<char>(g >> 8));
      out.push_back(static_cast<char>(g & 0xFF));
    }
    i += ch.size;
  }
  return out;
}

}  // namespace tw
