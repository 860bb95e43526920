/*
 * Frames the simulated devices' traffic. The two Take functions consume complete binary frames or
 * CR LF lines from the front of a growing buffer and leave any partial tail for the next call.
 * BuildBinaryFrame writes the reply layout that crcValid checks, and IsRateValue checks the AT
 * rate argument.
 */
#include "core/sim_frame.h"

#include "protocol/crc.h"

namespace tw::core {

bool BinaryFrame::crcValid() const {
  // Seven bytes is the header plus the CRC with no payload; anything shorter has no CRC to check.
  if (bytes.size() < 7) return false;
  uint16_t crc = protocol::Crc16Modbus(bytes.substr(0, bytes.size() - 2));
  auto lo = static_cast<uint8_t>(bytes[bytes.size() - 2]);
  auto hi = static_cast<uint8_t>(bytes[bytes.size() - 1]);
  return crc == static_cast<uint16_t>(lo | (hi << 8));
}

void TakeBinaryFrames(std::string& buf, const std::function<void(const BinaryFrame&)>& each) {
  size_t pos = 0;
  for (;;) {
    size_t start = buf.find("\xA5\x5A", pos);
    if (start == std::string::npos) {
      // Keep only a final A5, which may be the first half of a header.
      pos = (buf.size() > pos && static_cast<uint8_t>(buf.back()) == 0xA5) ? buf.size() - 1
                                                                           : buf.size();
      break;
    }
    size_t avail = buf.size() - start;
    // With fewer than five bytes the length byte has not arrived yet, so the frame start is kept
    // and only the junk before it is dropped.
    if (avail < 5) {
      pos = start;
      break;
    }
    // The length byte plus seven bytes of header and CRC: a length of 2 needs 9 bytes.
    size_t need = static_cast<size_t>(static_cast<uint8_t>(buf[start + 4])) + 7;
    if (avail < need) {
      pos = start;
      break;
    }
    each(BinaryFrame{std::string_view(buf).substr(start, need)});
    pos = start + need;
  }
  buf.erase(0, pos);
}

void TakeLines(std::string& buf, const std::function<void(std::string_view)>& each) {
  size_t pos = 0;
  for (;;) {
    size_t end = buf.find("\r\n", pos);
    if (end == std::string::npos) break;
    each(std::string_view(buf).substr(pos, end - pos));
    pos = end + 2;
  }
  buf.erase(0, pos);
}

std::string BuildBinaryFrame(uint8_t seq, uint8_t cmd, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + 7);
  f.push_back(static_cast<char>(0xA5));
  f.push_back(static_cast<char>(0x5A));
  f.push_back(static_cast<char>(seq));
  f.push_back(static_cast<char>(cmd));
  f.push_back(static_cast<char>(payload.size()));
  f.append(payload);
  uint16_t crc = protocol::Crc16Modbus(f);
  f.push_back(static_cast<char>(crc & 0xFF));
  f.push_back(static_cast<char>(crc >> 8));
  return f;
}

bool IsRateValue(std::string_view digits) {
  if (digits.empty()) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping once the value passes 100 prevents overflow on long digit strings; 0 and 101 are
    // refused, while 0100 is accepted.
    if (value > 100) return false;
  }
  return value >= 1;
}

}  // namespace tw::core
