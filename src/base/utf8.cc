/*
 * Validates and decodes UTF-8 under the strict ranges: no overlong forms, no surrogates and
 * nothing above U+10FFFF. Every public function except IsUnicodeSpace and AppendUtf8 judges bytes
 * through one checker, SeqLength. ValidUtf8 and DecodeUtf8View skip pure-ASCII stretches eight
 * bytes at a time and hand each non-ASCII position to SeqLength. DecodeUtf8View also tells a
 * character cut short at the end of the chunk apart from a bad one, and carries the cut bytes in
 * the caller's pending string. Utf8PendingAfter works out the same pending bytes from the last
 * three bytes alone.
 */
#include "base/utf8.h"

#include <cstring>

namespace tw {
namespace {

// Expected length of the sequence a lead byte starts, 0 for a byte that cannot lead.
inline size_t LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  // 0x80..0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong two-byte forms,
  // so none of them leads a sequence.
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  // 0xF4 is the last lead byte that stays within U+10FFFF; 0xF5..0xFF fall through to 0.
  if (c < 0xF5) return 4;
  return 0;
}

// Allowed range of the second byte for a lead byte.
inline bool SecondOk(unsigned char lead, unsigned char b) {
  // Only four lead bytes narrow the second byte. E0 rejects overlong three-byte forms, ED the
  // surrogates, F0 overlong four-byte forms and F4 anything above U+10FFFF. For example, ED A0 80
  // fails here.
  switch (lead) {
    case 0xE0:
      return b >= 0xA0 && b <= 0xBF;
    case 0xED:
      return b >= 0x80 && b <= 0x9F;
    case 0xF0:
      return b >= 0x90 && b <= 0xBF;
    case 0xF4:
      return b >= 0x80 && b <= 0x8F;
    default:
      return (b & 0xC0) == 0x80;
  }
}

// Length of the valid sequence at p, or 0. When the bytes run out inside a sequence that is
// valid so far, *cut is set.
inline size_t SeqLength(const unsigned char* p, size_t n, bool* cut) {
  *cut = false;
  // An invalid lead (0) or ASCII (1) returns at once, so neither ever sets *cut.
  size_t len = LeadLength(p[0]);
  if (len <= 1) return len;
  for (size_t k = 1; k < len; k++) {
    // Running out of bytes is checked before each byte is judged. E2 28 with n = 2 fails on 0x28
    // without cut, while E2 82 with n = 2 is reported as cut.
    if (k >= n) {
      *cut = true;
      return 0;
    }
    bool ok = k == 1 ? SecondOk(p[0], p[1]) : (p[k] & 0xC0) == 0x80;
    if (!ok) return 0;
  }
  return len;
}

}  // namespace

Utf8Char DecodeUtf8Char(std::string_view s) {
  // Empty input is the only case with size 0, so a loop that advances by size must stop on it.
  if (s.empty()) return {0xFFFD, 0, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  bool cut;
  size_t len = SeqLength(p, s.size(), &cut);
  // Each case masks off the lead's length marker and keeps 6 bits per continuation byte. For
  // example, E2 82 AC gives (0x2<<12)|(0x02<<6)|0x2C = 0x20AC.
  switch (len) {
    case 1:
      return {p[0], 1, true};
    case 2:
      return {static_cast<uint32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
    case 3:
      return {static_cast<uint32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)),
              3, true};
    case 4:
      return {static_cast<uint32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                    ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
              4, true};
    // Invalid and cut sequences alike consume exactly one byte, so a caller resumes at the next
    // byte.
    default:
      return {0xFFFD, 1, false};
  }
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      // Any byte with its top bit set stops the fast skip, and the byte-wise path below takes
      // over.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      i++;
      continue;
    }
    bool cut;
    size_t len = SeqLength(p + i, n - i, &cut);
    // A character cut short at the end counts as invalid here, unlike in DecodeUtf8View.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The byte count follows from the value alone. For example, U+00E9 gives 0xC0|(0xE9>>6) = C3, then
// 0x80|0x29 = A9.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void DecodeUtf8View(std::string& pending, std::string_view bytes, std::string& out) {
  // The input is copied only when something is pending; otherwise the chunk is scanned in place.
  std::string joined;
  std::string_view in = bytes;
  if (!pending.empty()) {
    joined.reserve(pending.size() + bytes.size());
    joined = pending;
    joined.append(bytes);
    in = joined;
  }
  // Cleared before the scan; it is refilled only when the input ends in a cut character.
  pending.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  // start is the first byte not yet copied to out, so valid runs are appended in one piece when a
  // bad byte or the end is reached.
  size_t n = in.size(), i = 0, start = 0;
  // in_bad is set after a replacement is written and cleared by any valid byte, so adjacent bad
  // bytes give one U+FFFD. For example, 80 80 41 becomes U+FFFD followed by "A".
  bool in_bad = false;
  out.reserve(out.size() + n);
  while (i < n) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
      in_bad = false;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      i++;
      in_bad = false;
      continue;
    }
    bool cut;
    size_t len = SeqLength(p + i, n - i, &cut);
    if (len > 0) {
      i += len;
      in_bad = false;
      continue;
    }
    if (cut) {
      // A character cut short at the end: keep it for the next chunk.
      out.append(in.data() + start, i - start);
      // At most three bytes land here, since a cut sequence is at most four bytes long and lacks
      // at least one of them.
      pending.assign(in.data() + i, n - i);
      return;
    }
    out.append(in.data() + start, i - start);
    if (!in_bad) out += "\xEF\xBF\xBD";
    in_bad = true;
    // Only the single bad byte is skipped, because the next byte may start a valid sequence.
    start = ++i;
  }
  // Appends the trailing valid run.
  out.append(in.data() + start, n - start);
}

// With fewer than three new bytes, the tail can reach back into the old pending bytes. For
// example, pending E2 and bytes 82 join to the tail E2 82, which is cut, so pending becomes E2 82.
void Utf8PendingAfter(std::string& pending, std::string_view bytes) {
  // The last (up to) three bytes of pending + bytes.
  char tail[3];
  size_t n = 0;
  if (bytes.size() >= 3) {
    std::memcpy(tail, bytes.data() + bytes.size() - 3, 3);
    n = 3;
  } else {
    // Six bytes suffice here: pending holds at most three bytes and bytes fewer than three.
    char joined[6];
    std::memcpy(joined, pending.data(), pending.size());
    std::memcpy(joined + pending.size(), bytes.data(), bytes.size());
    size_t total = pending.size() + bytes.size();
    n = total < 3 ? total : 3;
    std::memcpy(tail, joined + total - n, n);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(tail);
  // Starts are tried from the earliest, so the longest cut sequence wins; a complete, invalid or
  // ASCII start is passed over.
  for (size_t i = 0; i < n; i++) {
    bool cut;
    if (SeqLength(p + i, n - i, &cut) == 0 && cut) {
      pending.assign(tail + i, n - i);
      return;
    }
  }
  pending.clear();
}

bool IsUnicodeSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tw
