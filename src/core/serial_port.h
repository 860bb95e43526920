// Serial ports on POSIX termios. Works with real adapters and with pseudo-terminals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/transport.h"

namespace tw::core {

struct SerialMode {
  int64_t baud = 115200;
  int data_bits = 8;              // 5..8
  std::string parity = "none";    // none, odd, even, mark, space
  std::string stop_bits = "1";    // 1, 1.5, 2
};

// An open port. It is itself the session's transport: Write, Read (blocking with the read
// timeout, 0 bytes when nothing came) and Close. The port is opened exclusively, so a
// second open of the same device fails.
class SerialPort : public Transport {
 public:
  static Result<std::unique_ptr<SerialPort>> Open(const std::string& name, const SerialMode& mode);
  ~SerialPort() override;

  WriteOutcome Write(std::string_view bytes) override;
  Status Close() override;
  bool HasBlockingRead() const override { return true; }
  // Read error or hang-up (the device went away) is an error.
  Result<size_t> Read(char* buf, size_t cap) override;
  Status SetReadTimeout(int milliseconds);

 private:
  SerialPort(int fd, std::string name);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The machine's serial ports: entries of sysfs_root (normally /sys/class/tty) that have a
// "device" link, as "/dev/<name>", in the order listed (sorted by name). A missing directory
// gives an empty list.
Result<std::vector<std::string>> ListSerialPorts(const std::string& sysfs_root = "/sys/class/tty");

}  // namespace tw::core
