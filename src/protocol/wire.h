// Integer helpers shared by the compiler, the codec and the runner: strict decimal text and
// binary fields of a given kind, width and byte order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/package.h"

namespace tw::protocol {

enum class FieldKind : uint8_t { kText, kDecimal, kInt, kUint };

// Parses a field kind name; false for an unknown name.
bool ParseFieldKind(std::string_view name, FieldKind* kind);
inline bool IsBinaryKind(FieldKind k) { return k == FieldKind::kInt || k == FieldKind::kUint; }

// Reads a strict decimal integer: 1..20 characters, ASCII digits with an optional leading "-"
// when more digits follow, within int64. Leading zeros are accepted. Errors: "integer length",
// "strict decimal integer required", "value out of int64 range".
tw::Result<int64_t> decimal(std::string_view text);

// The canonical decimal text of v (no leading zeros, no plus sign, no "-0").
std::string DecimalText(int64_t v);
void AppendDecimal(std::string& out, int64_t v);

// Whether v fits a binary field of the kind and width in bytes: 0 <= v < 2^(8w) for uint,
// -2^(8w-1) <= v < 2^(8w-1) for int. Token kinds have no wire range.
bool FitsWire(int64_t v, FieldKind kind, int64_t width);

// Writes value into dest, byte i counted from the least significant stored at position i
// (little) or dest.size()-1-i (big). Binary kinds check the range first: "value 300 outside
// uint8".
Status PutValue(std::span<uint8_t> dest, int64_t value, FieldKind kind, int64_t width, bool little);
Status put(std::span<uint8_t> dest, int64_t value, const Field& field);

// Reads bytes as an unsigned value in the given byte order; int subtracts 2^(8n) when the top
// bit is set.
int64_t FieldNumber(std::span<const uint8_t> bytes, FieldKind kind, bool little);
int64_t fieldNumber(std::span<const uint8_t> bytes, const Field& field);

}  // namespace tw::protocol
