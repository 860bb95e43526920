// Serial ports on POSIX termios. Works with real adapters and with pseudo-terminals.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/transport.h"

struct termios;

namespace tw::core {

struct SerialMode {
  int64_t baud = 115200;
  int data_bits = 8;            // 5..8
  std::string parity = "none";  // none, odd, even, mark, space
  std::string stop_bits = "1";  // 1, 1.5, 2
};

// The read timeout a freshly opened port uses.
inline constexpr int kDefaultSerialReadTimeoutMs = 250;

// An open port. It is itself the session's transport: Write, Read (blocking with the read
// timeout, 0 bytes when nothing came) and Close. The port is opened exclusively, so a
// second open of the same device fails. Read, Write and Close may run on different threads;
// Close wakes a waiting Read or Write, which then fail.
class SerialPort : public Transport {
 public:
  static Result<std::unique_ptr<SerialPort>> Open(const std::string& name, const SerialMode& mode);
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  WriteOutcome Write(std::string_view bytes) override;
  // Idempotent; the first call's close error is returned, later calls succeed.
  Status Close() override;
  bool HasBlockingRead() const override { return true; }
  // Read error or hang-up (the device went away) is an error.
  Result<size_t> Read(char* buf, size_t cap) override;
  // 0 makes Read return at once when nothing is waiting.
  Status SetReadTimeout(int milliseconds);

  const std::string& name() const;

 private:
  struct Impl;
  explicit SerialPort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The machine's serial ports: entries of sysfs_root (normally /sys/class/tty) that have a
// "device" link, as "/dev/<name>", sorted by name. A missing directory gives an empty list.
Result<std::vector<std::string>> ListSerialPorts(const std::string& sysfs_root = "/sys/class/tty");

namespace serial_internal {

// Puts `t` into raw mode with the mode's character size, parity and stop bits, CLOCAL and
// CREAD. The baud rate is not touched. Fails with the texts of bad parameters and for 1.5
// stop bits, which Linux termios cannot express.
Status ApplySerialMode(const SerialMode& mode, termios* t);

// Baud rates a Bxxx constant names; 0 when there is none.
unsigned StandardSpeed(int64_t baud);

// termios2 with BOTHER, for rates no Bxxx constant names (serial_termios2.cc: the kernel's
// termios header cannot share a translation unit with <termios.h>).
Status SetCustomBaud(int fd, uint32_t baud);
Result<uint32_t> GetOutputBaud(int fd);

}  // namespace serial_internal

}  // namespace tw::core
