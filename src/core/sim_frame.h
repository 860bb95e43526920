// Byte-stream framing shared by the simulated devices and the demo monitor: A5 5A frames for
// the binary device, CR LF lines for the AT device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tw::core {

inline constexpr size_t kSimBufferLimit = 4096;

// Binary frame layout: A5 5A SEQ CMD LEN PAYLOAD[LEN] CRC-low CRC-high.
struct BinaryFrame {
  std::string_view bytes;  // the whole frame
  uint8_t seq() const { return static_cast<uint8_t>(bytes[2]); }
  uint8_t cmd() const { return static_cast<uint8_t>(bytes[3]); }
  uint8_t len() const { return static_cast<uint8_t>(bytes[4]); }
  std::string_view payload() const { return bytes.substr(5, len()); }
  // CRC-16/MODBUS over all bytes but the last two, stored low byte first.
  bool crcValid() const;
};

// Takes every complete frame from the front of buf, in order: bytes before A5 5A are
// discarded, a lone trailing A5 is kept as a possible header start, and an incomplete frame
// stays in buf.
void TakeBinaryFrames(std::string& buf, const std::function<void(const BinaryFrame&)>& each);

// Takes every CR LF terminated line from the front of buf (without its CR LF), empty ones
// included; an unterminated remainder stays in buf.
void TakeLines(std::string& buf, const std::function<void(std::string_view)>& each);

// A5 5A seq cmd len payload, then the CRC low byte first.
std::string BuildBinaryFrame(uint8_t seq, uint8_t cmd, std::string_view payload);

// True for ASCII digits only whose value is 1 to 100 (leading zeros allowed).
bool IsRateValue(std::string_view digits);

}  // namespace tw::core
