/*
 * Converts protocol field values between int64 and their wire forms: strict decimal text, and
 * fixed-width binary integers in either byte order. ParseFieldKind maps a kind name to FieldKind.
 * put and fieldNumber wrap the byte-level PutValue and FieldNumber for a declared Field; an
 * unknown kind name is treated as text, and any endian value other than "little" as big-endian.
 */
#include "protocol/wire.h"

#include <charconv>

namespace tw::protocol {

bool ParseFieldKind(std::string_view name, FieldKind* kind) {
  if (name == "text")
    *kind = FieldKind::kText;
  else if (name == "decimal")
    *kind = FieldKind::kDecimal;
  else if (name == "int")
    *kind = FieldKind::kInt;
  else if (name == "uint")
    *kind = FieldKind::kUint;
  else
    return false;
  return true;
}

tw::Result<int64_t> decimal(std::string_view text) {
  // Twenty characters is enough for "-9223372036854775808". A lone "-" fails the size check below,
  // and from_chars then rejects values outside int64.
  if (text.empty() || text.size() > 20) return Error("integer length");
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c >= '0' && c <= '9') continue;
    if (c == '-' && i == 0 && text.size() >= 2) continue;
    return Error("strict decimal integer required");
  }
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    return Error("value out of int64 range");
  return v;
}

void AppendDecimal(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

std::string DecimalText(int64_t v) {
  std::string s;
  AppendDecimal(s, v);
  return s;
}

bool FitsWire(int64_t v, FieldKind kind, int64_t width) {
  if (!IsBinaryKind(kind)) return true;
  if (width <= 0) return false;
  // At 8 bytes or more, int accepts every int64 value, and uint accepts only values that are not
  // negative.
  if (width >= 8) return kind == FieldKind::kInt || v >= 0;
  int bits = static_cast<int>(8 * width);
  // For example, width 2 allows 0..65535 for uint and -32768..32767 for int.
  if (kind == FieldKind::kUint) return v >= 0 && v < (int64_t{1} << bits);
  int64_t half = int64_t{1} << (bits - 1);
  return v >= -half && v < half;
}

Status PutValue(std::span<uint8_t> dest, int64_t value, FieldKind kind, int64_t width,
                bool little) {
  if (IsBinaryKind(kind) && !FitsWire(value, kind, width)) {
    std::string m = "value ";
    AppendDecimal(m, value);
    m += " outside ";
    m += kind == FieldKind::kInt ? "int" : "uint";
    AppendDecimal(m, 8 * width);
    return Error(std::move(m));
  }
  uint64_t u = static_cast<uint64_t>(value);
  size_t n = dest.size();
  for (size_t i = 0; i < n; i++) {
    // Bytes past the eighth are sign fill: 0xFF for a negative value and 0 otherwise. Each byte is
    // written from the low end when little is set, and from the high end when it is not.
    uint8_t b = i < 8 ? static_cast<uint8_t>(u >> (8 * i)) : (value < 0 ? 0xFF : 0);
    dest[little ? i : n - 1 - i] = b;
  }
  return {};
}

Status put(std::span<uint8_t> dest, int64_t value, const Field& field) {
  FieldKind kind = FieldKind::kText;
  ParseFieldKind(field.kind, &kind);
  return PutValue(dest, value, kind, field.width, field.endian == "little");
}

int64_t FieldNumber(std::span<const uint8_t> bytes, FieldKind kind, bool little) {
  size_t n = bytes.size();
  uint64_t u = 0;
  for (size_t i = 0; i < n && i < 8; i++) u |= uint64_t{bytes[little ? i : n - 1 - i]} << (8 * i);
  // Narrow signed fields are sign-extended. For example, big-endian bytes FF FE give u = 0xFFFE;
  // its top bit is set, so subtracting 0x10000 gives -2.
  if (kind == FieldKind::kInt && n > 0 && n < 8 && (u >> (8 * n - 1)) & 1) {
    u -= uint64_t{1} << (8 * n);  // wraps to the two's-complement value
  }
  return static_cast<int64_t>(u);
}

int64_t fieldNumber(std::span<const uint8_t> bytes, const Field& field) {
  FieldKind kind = FieldKind::kText;
  ParseFieldKind(field.kind, &kind);
  return FieldNumber(bytes, kind, field.endian == "little");
}

}  // namespace tw::protocol
