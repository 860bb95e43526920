/*
 * Opens a POSIX serial device and drives it as a raw byte transport. Open checks the mode on a
 * scratch termios, opens the device non-blocking, takes an exclusive flock and TIOCEXCL, then
 * applies raw mode and the speed, either as a Bxxx constant or through termios2. It also makes the
 * eventfd that Close uses to wake waiters. Read and Write bracket their work with Impl::Enter and
 * Impl::Leave, loop on non-blocking system calls and poll the port together with the eventfd.
 * Close sets `closing`, signals the eventfd and waits for `active` to reach zero before it
 * releases exclusivity and closes both descriptors.
 */
#include "core/serial_port.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

namespace tw::core {

namespace {

std::string ErrnoText(int err) { return strerror(err); }

// Produces messages such as "open /dev/ttyS0: No such file or directory".
Error OpError(std::string_view op, const std::string& name, int err) {
  std::string m(op);
  m += " ";
  m += name;
  m += ": ";
  m += ErrnoText(err);
  return Error(std::move(m));
}

// Used both for EBUSY from open and for a flock already held elsewhere.
Error BusyError(const std::string& name) { return Error("serial port " + name + " is busy"); }

struct SpeedEntry {
  int64_t baud;
  speed_t code;
};

// Baud rates that have a Bxxx constant; any other rate goes through termios2.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

namespace serial_internal {

// Only exact matches count; the 0 it returns otherwise is what Open takes as the cue to use
// SetCustomBaud.
unsigned StandardSpeed(int64_t baud) {
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) return s.code;
  }
  return 0;
}

Status ApplySerialMode(const SerialMode& mode, termios* t) {
  // The uint32 upper bound matches what SetCustomBaud accepts.
  if (mode.baud <= 0 || mode.baud > std::numeric_limits<uint32_t>::max() || mode.data_bits < 5 ||
      mode.data_bits > 8) {
    return Error("invalid baud/data bits");
  }
  tcflag_t parity;
  if (mode.parity == "none") {
    parity = 0;
  } else if (mode.parity == "odd") {
    parity = PARENB | PARODD;
  } else if (mode.parity == "even") {
    parity = PARENB;
  } else if (mode.parity == "mark") {
    // CMSPAR makes the parity bit fixed: set with PARODD (mark), cleared without it (space).
    parity = PARENB | CMSPAR | PARODD;
  } else if (mode.parity == "space") {
    parity = PARENB | CMSPAR;
  } else {
    return Error("invalid parity");
  }
  tcflag_t stop;
  if (mode.stop_bits == "1") {
    stop = 0;
  } else if (mode.stop_bits == "2") {
    stop = CSTOPB;
  } else if (mode.stop_bits == "1.5") {
    return Error("1.5 stop bits are not supported by this system's serial driver");
  } else {
    return Error("invalid stop bits");
  }
  // Indexed by data_bits - 5, which the range check above keeps in 0..3; 8 data bits select CS8.
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

  // Raw bytes both ways: no line editing, echo, signals, translation or flow control. Bytes
  // with parity errors are passed on unchanged (no INPCK), as a byte monitor should.
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                  INPCK | IGNPAR);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Every field that is set below is cleared first, so no bits from the device's previous settings
  // are left over.
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= kSizes[mode.data_bits - 5] | parity | stop | CLOCAL | CREAD;
  // VMIN 1 and VTIME 0 leave timing to Read's poll deadline.
  t->c_cc[VMIN] = 1;
  t->c_cc[VTIME] = 0;
  return Status::Ok();
}

}  // namespace serial_internal

// The descriptor stays open until no Read or Write is inside it: Close raises `closing`,
// wakes waiters through the eventfd and waits for `active` to reach zero before closing, so
// a descriptor number is never closed (and possibly reused) under another thread's feet.
struct SerialPort::Impl {
  Impl(int port_fd, int wake, std::string port_name)
      : fd(port_fd), wake_fd(wake), name(std::move(port_name)) {}

  const int fd;
  const int wake_fd;
  const std::string name;
  // Atomic so SetReadTimeout can run while another thread reads; a Read already inside keeps the
  // value it loaded at its start.
  std::atomic<int> read_timeout_ms{kDefaultSerialReadTimeoutMs};

  // A second Close waits here until the first has closed the descriptors, then returns Ok.
  std::mutex close_mu;  // serialises Close calls
  std::mutex mu;
  std::condition_variable idle;
  // The number of Read and Write calls currently inside the descriptor, guarded by mu.
  int active = 0;
  bool closing = false;

  Error ClosedError() const { return Error("serial port " + name + " is closed"); }

  bool Enter() {
    std::lock_guard<std::mutex> lock(mu);
    // Once Close has begun, no new call can enter.
    if (closing) return false;
    ++active;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mu);
    // The last call to leave wakes a Close waiting for the port to go idle.
    if (--active == 0) idle.notify_all();
  }
};

Result<std::unique_ptr<SerialPort>> SerialPort::Open(const std::string& name,
                                                     const SerialMode& mode) {
  termios probe{};
  // The mode is checked on a zeroed termios first, so bad parameters fail before the device is
  // opened.
  if (Status s = serial_internal::ApplySerialMode(mode, &probe); !s) return s.error();

  // O_NONBLOCK lets Read and Write wait in poll, where Close can wake them; O_NOCTTY keeps the
  // device from becoming the controlling terminal.
  int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == EBUSY) return BusyError(name);
    return OpError("open", name, err);
  }
  // Every failure after the open closes the descriptor, which also releases the flock.
  auto fail = [fd](Error e) -> Result<std::unique_ptr<SerialPort>> {
    ::close(fd);
    return e;
  };
  // TIOCEXCL keeps other unprivileged openers out; the lock also stops root and our own
  // other sessions.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail(BusyError(name));
    return fail(OpError("lock", name, err));
  }
  termios t;
  if (::tcgetattr(fd, &t) != 0) {
    int err = errno;
    // tcgetattr gives ENOTTY for anything that is not a terminal.
    if (err == ENOTTY) return fail(Error("open " + name + ": not a serial port"));
    return fail(OpError("open", name, err));
  }
  ::ioctl(fd, TIOCEXCL);

  // Raw mode is applied to the device's current settings, so fields this code does not set keep
  // their values.
  if (Status s = serial_internal::ApplySerialMode(mode, &t); !s) return fail(s.error());
  const speed_t speed = serial_internal::StandardSpeed(mode.baud);
  if (speed != 0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return fail(OpError("configure", name, err));
  }
  // The custom rate is set after tcsetattr; SetCustomBaud reads the settings back and changes only
  // the speed fields.
  if (speed == 0) {
    Status s = serial_internal::SetCustomBaud(fd, static_cast<uint32_t>(mode.baud));
    if (!s) {
      ::ioctl(fd, TIOCNXCL);
      return fail(Wrap("configure " + name, s.error()));
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return fail(OpError("open", name, err));
  }
  return std::unique_ptr<SerialPort>(new SerialPort(std::make_unique<Impl>(fd, wake, name)));
}

SerialPort::SerialPort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close's error is discarded here.
SerialPort::~SerialPort() { (void)Close(); }

const std::string& SerialPort::name() const { return impl_->name; }

Status SerialPort::SetReadTimeout(int milliseconds) {
  // 0 is accepted and makes Read return at once when no bytes are waiting.
  if (milliseconds < 0) return Error("invalid read timeout");
  impl_->read_timeout_ms.store(milliseconds);
  return Status::Ok();
}

Status SerialPort::Close() {
  Impl& p = *impl_;
  std::lock_guard<std::mutex> serial(p.close_mu);
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // Only the first call does the work; every later call returns Ok.
    if (p.closing) return Status::Ok();
    p.closing = true;
  }
  // The eventfd is never drained, so every later poll on it returns at once.
  const uint64_t one = 1;
  (void)!::write(p.wake_fd, &one, sizeof one);
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // Calls inside Read or Write leave promptly, because their poll sees the signalled eventfd.
    p.idle.wait(lock, [&p] { return p.active == 0; });
  }
  ::ioctl(p.fd, TIOCNXCL);
  ::flock(p.fd, LOCK_UN);
  int rc = ::close(p.fd);
  int err = errno;
  ::close(p.wake_fd);
  // EINTR from close is treated as success.
  if (rc != 0 && err != EINTR) return OpError("close", p.name, err);
  return Status::Ok();
}

Result<size_t> SerialPort::Read(char* buf, size_t cap) {
  Impl& p = *impl_;
  if (!p.Enter()) return p.ClosedError();
  struct Leave {
    Impl& p;
    ~Leave() { p.Leave(); }
  } leave{p};
  // Checked after Enter, so a zero-length Read on a closed port still fails.
  if (cap == 0) return size_t{0};

  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so EINTR retries and early wake-ups do not extend the timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(p.read_timeout_ms.load());
  bool hung_up = false;  // the last poll reported a hang-up or an error
  for (;;) {
    // The descriptor is non-blocking: bytes already waiting are taken without a poll first,
    // which saves a system call per read while a stream flows.
    ssize_t n = ::read(p.fd, buf, cap);
    if (n > 0) return static_cast<size_t>(n);
    // End of file on a terminal means it was hung up: the adapter went away.
    if (n == 0) return Error("read " + p.name + ": device disconnected");
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return OpError("read", p.name, err);
    // A hang-up reported by the previous poll counts only once a read still finds nothing waiting.
    if (hung_up) return Error("read " + p.name + ": device disconnected");

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Round up so a sub-millisecond remainder still waits instead of spinning.
    const int wait_ms = left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
    pollfd fds[2] = {{p.fd, POLLIN, 0}, {p.wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return OpError("read", p.name, errno);
    }
    // The eventfd is checked first, so a close wins over data that is also ready.
    if (fds[1].revents != 0) return p.ClosedError();
    if (rc == 0) {
      // A timeout returns 0 bytes; a poll that returns early while time remains loops again.
      if (left <= 0) return size_t{0};
      continue;
    }
    const short ev = fds[0].revents;
    if (ev & POLLNVAL) return OpError("read", p.name, EBADF);
    hung_up = (ev & (POLLHUP | POLLERR)) != 0;
  }
}

// Writes until every byte is out. There is no timeout: it waits in poll until the buffer drains,
// the port closes or an error occurs, and each failure reports the bytes already written.
WriteOutcome SerialPort::Write(std::string_view bytes) {
  Impl& p = *impl_;
  WriteOutcome out;
  if (!p.Enter()) {
    out.status = p.ClosedError();
    return out;
  }
  struct Leave {
    Impl& p;
    ~Leave() { p.Leave(); }
  } leave{p};

  size_t done = 0;
  while (done < bytes.size()) {
    // Partial writes add up in `done`.
    ssize_t n = ::write(p.fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A return of 0 falls through to poll, the same as a full buffer.
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        out.count = static_cast<int64_t>(done);
        out.status = OpError("write", p.name, err);
        return out;
      }
    }
    // The output buffer is full: wait until it drains or the port is closed.
    pollfd fds[2] = {{p.fd, POLLOUT, 0}, {p.wake_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      out.count = static_cast<int64_t>(done);
      out.status = OpError("write", p.name, errno);
      return out;
    }
    if (fds[1].revents != 0) {
      out.count = static_cast<int64_t>(done);
      out.status = p.ClosedError();
      return out;
    }
    const short ev = fds[0].revents;
    // A hang-up or error is fatal only without POLLOUT; with POLLOUT the loop writes again and
    // reports whatever error the write then gives.
    if ((ev & POLLNVAL) || ((ev & (POLLHUP | POLLERR)) && !(ev & POLLOUT))) {
      out.count = static_cast<int64_t>(done);
      out.status = Error("write " + p.name + ": device disconnected");
      return out;
    }
  }
  // On success count equals bytes.size().
  out.count = static_cast<int64_t>(done);
  return out;
}

// Entries starting with '.' are skipped. Names are mapped to /dev without checking that the device
// node exists.
Result<std::vector<std::string>> ListSerialPorts(const std::string& sysfs_root) {
  std::vector<std::string> ports;
  DIR* dir = ::opendir(sysfs_root.c_str());
  if (dir == nullptr) {
    // Only a missing directory gives an empty list; other open errors are returned.
    if (errno == ENOENT) return ports;
    return OpError("list serial ports in", sysfs_root, errno);
  }
  while (dirent* e = ::readdir(dir)) {
    std::string entry = e->d_name;
    if (entry.empty() || entry[0] == '.') continue;
    struct stat st;
    // lstat: the "device" link itself is what marks a port, wherever it points.
    if (::lstat((sysfs_root + "/" + entry + "/device").c_str(), &st) == 0) {
      ports.push_back("/dev/" + entry);
    }
  }
  ::closedir(dir);
  // Plain string order, so "/dev/ttyS10" sorts before "/dev/ttyS2".
  std::sort(ports.begin(), ports.end());
  return ports;
}

}  // namespace tw::core
