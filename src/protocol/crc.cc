/*
 * Computes CRC-16/MODBUS from a 256-entry table built at compile time, with one table lookup per
 * input byte.
 */
#include "protocol/crc.h"

#include <array>

namespace tw::protocol {
namespace {

constexpr std::array<uint16_t, 256> MakeTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; i++) {
    uint16_t c = static_cast<uint16_t>(i);
    // Eight reflected shifts per byte value, XORing 0xA001 whenever a set low bit is shifted out.
    for (int k = 0; k < 8; k++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kTable = MakeTable();

}  // namespace

uint16_t Crc16Modbus(std::string_view bytes) {
  uint16_t crc = 0xFFFF;
  // Empty input returns the initial 0xFFFF unchanged.
  for (unsigned char b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
  return crc;
}

}  // namespace tw::protocol
