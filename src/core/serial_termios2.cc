// Arbitrary baud rates through the kernel's termios2 interface. This file must not include
// <termios.h>: the kernel header below defines the same names differently.
#include <asm/termbits.h>
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tw::core::serial_internal {

namespace {
std::string ErrnoText(int err) { return strerror(err); }
}  // namespace

Status SetCustomBaud(int fd, uint32_t baud) {
  struct termios2 t2;
  if (ioctl(fd, TCGETS2, &t2) != 0) return Error(ErrnoText(errno));
  t2.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t2.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t2.c_ispeed = baud;
  t2.c_ospeed = baud;
  if (ioctl(fd, TCSETS2, &t2) != 0) return Error(ErrnoText(errno));
  return Status::Ok();
}

Result<uint32_t> GetOutputBaud(int fd) {
  struct termios2 t2;
  if (ioctl(fd, TCGETS2, &t2) != 0) return Error(ErrnoText(errno));
  return static_cast<uint32_t>(t2.c_ospeed);
}

}  // namespace tw::core::serial_internal
