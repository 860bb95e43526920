// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001, no final XOR.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw::protocol {

uint16_t Crc16Modbus(std::string_view bytes);

}  // namespace tw::protocol
