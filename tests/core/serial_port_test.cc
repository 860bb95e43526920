/*
 * Exercises SerialPort against a pseudo-terminal pair: the test reads and writes the master side
 * as the device, and inspects the slave's termios settings to see what Open applied. Framing is
 * also checked without a device, by calling serial_internal::ApplySerialMode on a hand-built
 * termios struct for every parity, data-bit and stop-bit combination. The concurrency tests start
 * reads and writes on other threads and then call Close. They check that each blocked call ends
 * with the "is closed" error and that the port can be opened again afterwards. ListSerialPorts is
 * checked against a temporary directory laid out like the sysfs tty class.
 */
#include "core/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::core {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Generous bound for "promptly": the machine is shared and may be slow, but a hang would
// take the full read timeout or forever.
constexpr auto kPrompt = std::chrono::seconds(10);

// A pseudo-terminal pair: the port under test opens the slave by name, the test plays the
// device on the master. The test's own slave descriptor stays open to inspect the termios
// settings the port applied.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // openpty opens both ends. ttyname turns the slave descriptor into the path that
    // SerialPort::Open is given, so the port opens its own descriptor on the same terminal.
    ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0) << strerror(errno);
    name_ = ttyname(slave_);
    ASSERT_FALSE(name_.empty());
  }
  void TearDown() override {
    // A descriptor set to -1 by CloseMaster is skipped, so the master is never closed twice.
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  void CloseMaster() {
    // Closing the master is how the tests make the device vanish; the -1 tells TearDown it is
    // already closed.
    close(master_);
    master_ = -1;
  }

  std::unique_ptr<SerialPort> OpenPort(const SerialMode& mode = {}) {
    // On failure this records a non-fatal failure and returns null. Callers therefore guard with
    // ASSERT_TRUE(port), and several tests use it as a plain "the port is free again" check.
    auto port = SerialPort::Open(name_, mode);
    EXPECT_TRUE(port.ok()) << port.message();
    return port.ok() ? std::move(port).value() : nullptr;
  }

  // Reads n bytes from the master side, or fewer if they do not come in time.
  std::string ReadMaster(size_t n) {
    std::string got;
    const auto deadline = Clock::now() + kPrompt;
    while (got.size() < n && Clock::now() < deadline) {
      pollfd pfd{master_, POLLIN, 0};
      // The 100 ms poll lets the loop re-check the deadline. A timeout or an error just goes round
      // again.
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[256];
      // Asking for no more than is still missing leaves any later bytes queued on the master.
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // Reads from the port until n bytes came, an error, or the deadline.
  std::string ReadPort(SerialPort& port, size_t n) {
    std::string got;
    const auto deadline = Clock::now() + kPrompt;
    while (got.size() < n && Clock::now() < deadline) {
      char buf[256];
      // A Read that times out adds zero bytes, and the loop tries again until n bytes came or the
      // deadline passed.
      auto r = port.Read(buf, sizeof buf);
      // An error ends the loop at once and fails the test, returning whatever was collected so
      // far.
      if (!r.ok()) {
        ADD_FAILURE() << r.message();
        break;
      }
      got.append(buf, *r);
    }
    return got;
  }

  termios SlaveTermios() {
    termios t{};
    // The test's own slave descriptor refers to the same terminal as the port's, so tcgetattr here
    // sees the settings Open applied.
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }

  // -1 means not open or already closed, for both descriptors.
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

TEST_F(PtyTest, BytesPassUnchangedBothWays) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // Raw mode: no CR/LF translation, no echo, NUL and 0xFF pass through.
  const std::string out("AT\n\r\x00\xff\x7f\x03", 8);
  // The string is built with an explicit length of 8 so the embedded NUL survives. CR, LF, DEL and
  // Ctrl-C would be translated or acted on by a cooked terminal.
  WriteOutcome w = port->Write(out);
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(w.count, 8);
  EXPECT_EQ(ReadMaster(out.size()), out);

  // 0x11 and 0x13 are XON/XOFF and 0x1a is Ctrl-Z, so they arrive as data only when software flow
  // control and signal characters are off.
  const std::string in("OK\r\n\x00\xff\x11\x13\x1a", 9);
  ASSERT_EQ(write(master_, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  EXPECT_EQ(ReadPort(*port, in.size()), in);

  // Nothing was echoed back to the device.
  pollfd pfd{master_, POLLIN, 0};
  // A 50 ms poll that finds nothing readable on the master shows the port echoed none of the
  // received bytes.
  EXPECT_EQ(poll(&pfd, 1, 50), 0);
}

TEST_F(PtyTest, LargeWriteIsWrittenWhole) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // 256 KiB is far more than a pty buffers at once, so Write has to keep going across partial
  // writes while the reader drains the master.
  std::string big(256 * 1024, '\0');
  // The mixed pattern makes a dropped, repeated or reordered chunk show up as a mismatch, where a
  // constant fill would hide it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  // The reader must run at the same time; without it the buffer fills and Write would block.
  std::thread reader([&] { got = ReadMaster(big.size()); });
  WriteOutcome w = port->Write(big);
  reader.join();
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(w.count, static_cast<int64_t>(big.size()));
  // Comparing with EXPECT_TRUE avoids printing two 256 KiB strings on failure; only the received
  // size is reported.
  EXPECT_TRUE(got == big) << "got " << got.size() << " bytes";
}

struct ParityFlags {
  const char* parity;
  tcflag_t bits;  // expected PARENB | PARODD | CMSPAR subset
};

// CMSPAR makes the parity bit fixed, with PARODD choosing mark (1) or leaving it clear for space
// (0). Without CMSPAR, PARODD selects odd parity and its absence selects even.
constexpr ParityFlags kParities[] = {
    {"none", 0},
    {"odd", PARENB | PARODD},
    {"even", PARENB},
    {"mark", PARENB | PARODD | CMSPAR},
    {"space", PARENB | CMSPAR},
};

TEST(SerialModeTest, FramingFlagsForEveryCombination) {
  // Indexed by bits - 5, so for example 7 data bits expects sizes[2], which is CS7.
  const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
  for (const auto& p : kParities) {
    for (int bits = 5; bits <= 8; ++bits) {
      for (const char* stop : {"1", "2"}) {
        SCOPED_TRACE(std::string(p.parity) + " " + std::to_string(bits) + " " + stop);
        termios t{};
        // Start from a cooked, flow-controlled terminal so leftovers would show.
        t.c_iflag = ICRNL | IXON | IXOFF | ISTRIP | INPCK | BRKINT;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ISIG | IEXTEN;
        // Every parity, stop-bit, hardware flow and hangup flag starts set. Each one the mode does
        // not ask for must therefore be cleared by ApplySerialMode, not just left alone.
        t.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL;
        // The fields are baud, data bits, parity name and stop-bit name, in that order.
        SerialMode mode{9600, bits, p.parity, stop};
        ASSERT_TRUE(serial_internal::ApplySerialMode(mode, &t).ok());
        EXPECT_EQ(t.c_cflag & CSIZE, sizes[bits - 5]);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), p.bits);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, std::string(stop) == "2");
        // CLOCAL ignores the modem control lines and CREAD enables the receiver; both must be set
        // whatever the framing.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP | INPCK | BRKINT), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        // VMIN 1 with VTIME 0 makes a terminal read block until at least one byte is there, with
        // no inter-byte timer.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);
      }
    }
  }
}

// Every framing opens on a pseudo-terminal. A pty forces 8 data bits without parity
// enable, so only the flags it keeps are compared.
TEST_F(PtyTest, EveryFramingOpensOnPty) {
  for (const auto& p : kParities) {
    for (int bits = 5; bits <= 8; ++bits) {
      for (const char* stop : {"1", "2"}) {
        SCOPED_TRACE(std::string(p.parity) + " " + std::to_string(bits) + " " + stop);
        auto port = SerialPort::Open(name_, SerialMode{19200, bits, p.parity, stop});
        ASSERT_TRUE(port.ok()) << port.message();
        termios t = SlaveTermios();
        // Only the PARODD and CMSPAR bits are compared, since the pty does not keep parity enable.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), p.bits & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, std::string(stop) == "2");
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
        // Reading the speed back through the slave confirms the 19200 requested in the mode was
        // applied.
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
        // Closing at the end of each pass frees the port, so the next Open is not refused as busy.
        EXPECT_TRUE((*port)->Close().ok());
      }
    }
  }
}

TEST_F(PtyTest, StandardAndNonStandardBaudRates) {
  // 9600 and 921600 have Bxxx constants; the other three do not, so the port must set an arbitrary
  // rate for them. GetOutputBaud reads the rate back from the slave in both cases.
  for (int64_t baud :
       {int64_t{9600}, int64_t{921600}, int64_t{250000}, int64_t{31250}, int64_t{12345}}) {
    SCOPED_TRACE(baud);
    auto port = SerialPort::Open(name_, SerialMode{baud, 8, "none", "1"});
    ASSERT_TRUE(port.ok()) << port.message();
    auto speed = serial_internal::GetOutputBaud(slave_);
    ASSERT_TRUE(speed.ok()) << speed.message();
    EXPECT_EQ(*speed, static_cast<uint32_t>(baud));
    // StandardSpeed returns 0 for a rate without a Bxxx constant, such as 12345.
    EXPECT_EQ(serial_internal::StandardSpeed(baud) != 0, baud == 9600 || baud == 921600);
  }
}

TEST_F(PtyTest, BadModesAreRefusedWithTheirTexts) {
  struct Case {
    SerialMode mode;
    const char* error;
  };
  // 1 << 33 is beyond what the uint32_t read back by GetOutputBaud can hold. Parity names are
  // matched exactly, so "Even" and the empty string are refused. "1.5" has its own message rather
  // than the generic stop-bit one.
  const Case cases[] = {
      {{0, 8, "none", "1"}, "invalid baud/data bits"},
      {{-9600, 8, "none", "1"}, "invalid baud/data bits"},
      {{int64_t{1} << 33, 8, "none", "1"}, "invalid baud/data bits"},
      {{9600, 4, "none", "1"}, "invalid baud/data bits"},
      {{9600, 9, "none", "1"}, "invalid baud/data bits"},
      {{9600, 8, "Even", "1"}, "invalid parity"},
      {{9600, 8, "", "1"}, "invalid parity"},
      {{9600, 8, "none", "3"}, "invalid stop bits"},
      {{9600, 8, "none", "1.5"}, "1.5 stop bits are not supported by this system's serial driver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto port = SerialPort::Open(name_, c.mode);
    ASSERT_FALSE(port.ok());
    // The whole message is compared, not a substring.
    EXPECT_EQ(port.message(), c.error);
  }
  // A refused open leaves the port free.
  EXPECT_TRUE(OpenPort());
}

TEST_F(PtyTest, SecondOpenOfTheSamePortIsRefusedUntilClosed) {
  auto first = OpenPort();
  ASSERT_TRUE(first);
  auto second = SerialPort::Open(name_, SerialMode{});
  ASSERT_FALSE(second.ok());
  // The second Open is refused while the first holds the port, and the message names the port.
  EXPECT_EQ(second.message(), "serial port " + name_ + " is busy");

  ASSERT_TRUE(first->Close().ok());
  auto third = SerialPort::Open(name_, SerialMode{});
  ASSERT_TRUE(third.ok()) << third.message();
  // Resetting the pointer destroys the port without calling Close. The OpenPort that follows
  // succeeds only if the destructor released it.
  third.value().reset();  // the destructor releases the port too
  EXPECT_TRUE(OpenPort());
}

TEST(SerialPortOpenTest, OpenErrorsNameThePort) {
  auto missing = SerialPort::Open("/dev/tarnwick-no-such-port", SerialMode{});
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.message(), HasSubstr("/dev/tarnwick-no-such-port"));

  // A file that is not a terminal is refused rather than treated as a port.
  char path[] = "/tmp/tarnwick-serial-XXXXXX";
  // mkstemp replaces the XXXXXX in place and creates a regular file, which is not a terminal.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto file = SerialPort::Open(path, SerialMode{});
  EXPECT_FALSE(file.ok());
  if (!file.ok()) {
    EXPECT_THAT(file.message(), HasSubstr(path));
  }
  // The temporary file is removed whatever the Open result was.
  unlink(path);
}

TEST_F(PtyTest, ReadTimesOutWithZeroBytes) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // A negative timeout is refused.
  EXPECT_FALSE(port->SetReadTimeout(-1).ok());
  ASSERT_TRUE(port->SetReadTimeout(60).ok());
  char buf[16];
  const auto start = Clock::now();
  auto r = port->Read(buf, sizeof buf);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, 0u);
  // At least 50 ms for a 60 ms timeout allows for timer granularity while still showing the read
  // waited.
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, kPrompt);

  ASSERT_TRUE(port->SetReadTimeout(0).ok());
  // With a zero timeout, a read on an empty line still succeeds, with zero bytes rather than an
  // error.
  r = port->Read(buf, sizeof buf);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

TEST_F(PtyTest, ReadReturnsAsSoonAsBytesArrive) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // The 60 s timeout is far longer than kPrompt, so finishing within kPrompt shows Read returned
  // when the byte arrived, not when the timeout ran out.
  ASSERT_TRUE(port->SetReadTimeout(60'000).ok());
  std::thread device([this] {
    std::this_thread::sleep_for(milliseconds(50));
    (void)!write(master_, "x", 1);
  });
  char buf[16];
  const auto start = Clock::now();
  auto r = port->Read(buf, sizeof buf);
  const auto took = Clock::now() - start;
  device.join();
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_EQ(*r, 1u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_LT(took, kPrompt);
}

// The device side going away (an unplugged adapter looks like this) is a read error, after
// any bytes it sent before.
TEST_F(PtyTest, OtherSideClosingIsAReadError) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  ASSERT_EQ(write(master_, "bye", 3), 3);
  EXPECT_EQ(ReadPort(*port, 3), "bye");
  CloseMaster();

  // Starting from an ok zero-byte result lets the loop run at least once.
  Result<size_t> r = size_t{0};
  const auto deadline = Clock::now() + kPrompt;
  // After the master closes, reads may first come back ok with zero bytes before the error
  // appears. Every ok result in between must carry no data.
  while (r.ok() && Clock::now() < deadline) {
    char buf[16];
    r = port->Read(buf, sizeof buf);
    if (r.ok()) {
      EXPECT_EQ(*r, 0u);
    }
  }
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.message(), HasSubstr(name_));

  // Once the device is gone a write fails too, but Close still succeeds.
  WriteOutcome w = port->Write("x");
  EXPECT_FALSE(w.status.ok());
  EXPECT_TRUE(port->Close().ok());
}

TEST_F(PtyTest, CloseWakesABlockedRead) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // With a 600 s timeout only Close can end this read within kPrompt.
  ASSERT_TRUE(port->SetReadTimeout(600'000).ok());
  Result<size_t> r = size_t{0};
  Clock::time_point returned;
  std::thread reader([&] {
    char buf[16];
    r = port->Read(buf, sizeof buf);
    returned = Clock::now();
  });
  // The 100 ms sleep gives the reader time to enter Read before Close is called.
  std::this_thread::sleep_for(milliseconds(100));
  const auto closed_at = Clock::now();
  EXPECT_TRUE(port->Close().ok());
  reader.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "serial port " + name_ + " is closed");
  EXPECT_LT(returned - closed_at, kPrompt);
  // Close returned only once the reader had left the descriptor, so the port is free.
  EXPECT_TRUE(OpenPort());
}

TEST_F(PtyTest, CloseWakesABlockedWrite) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // Nobody reads the master, so the pty's buffer fills and the write has to wait.
  const std::string big(8 * 1024 * 1024, 'z');
  WriteOutcome w;
  std::thread writer([&] { w = port->Write(big); });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(port->Close().ok());
  writer.join();
  ASSERT_FALSE(w.status.ok());
  EXPECT_EQ(w.status.message(), "serial port " + name_ + " is closed");
  // The count is whatever got out before the close: anywhere from zero up to, but not including,
  // the full size.
  EXPECT_GE(w.count, 0);
  EXPECT_LT(w.count, static_cast<int64_t>(big.size()));
}

// The session's receive thread reads while a writer writes and Disconnect closes: both
// must end with the closed error, and the descriptor must not be closed under them.
TEST_F(PtyTest, CloseStopsAConcurrentReaderAndWriter) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  // With a 20 ms timeout the reader keeps cycling through zero-byte reads, so Close can land
  // during a read or between two.
  ASSERT_TRUE(port->SetReadTimeout(20).ok());
  // mu guards received, which the reader thread appends to and the main thread checks.
  std::mutex mu;
  std::string received;
  Status read_end, write_end;
  std::thread reader([&] {
    for (;;) {
      char buf[64];
      auto r = port->Read(buf, sizeof buf);
      if (!r.ok()) {
        read_end = r.status();
        return;
      }
      std::lock_guard<std::mutex> lock(mu);
      received.append(buf, *r);
    }
  });
  std::thread writer([&] {
    // The writer writes "ping" until a write fails. Nobody reads the master, so it eventually
    // blocks until Close.
    for (;;) {
      WriteOutcome w = port->Write("ping");
      if (!w.status.ok()) {
        write_end = w.status;
        return;
      }
    }
  });
  ASSERT_EQ(write(master_, "pong", 4), 4);
  const auto deadline = Clock::now() + kPrompt;
  // Waits until the reader has the 4 bytes of "pong" before closing, so the final comparison is
  // not racing the read.
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
    std::lock_guard<std::mutex> lock(mu);
    if (received.size() >= 4) break;
  }
  EXPECT_TRUE(port->Close().ok());
  reader.join();
  writer.join();
  EXPECT_EQ(read_end.message(), "serial port " + name_ + " is closed");
  EXPECT_EQ(write_end.message(), "serial port " + name_ + " is closed");
  EXPECT_EQ(received, "pong");
}

TEST_F(PtyTest, ClosedPortRefusesIoAndClosesOnce) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  EXPECT_TRUE(port->Close().ok());
  // A second Close on a closed port also reports success.
  EXPECT_TRUE(port->Close().ok());
  char buf[4];
  auto r = port->Read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "serial port " + name_ + " is closed");
  WriteOutcome w = port->Write("abc");
  EXPECT_FALSE(w.status.ok());
  // A write on a closed port reports zero bytes written.
  EXPECT_EQ(w.count, 0);
  // Nothing reached the device.
  pollfd pfd{master_, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 50), 0);
}

TEST_F(PtyTest, ConcurrentCloseCallsAllReturn) {
  auto port = OpenPort();
  ASSERT_TRUE(port);
  std::vector<std::thread> closers;
  // Four threads call Close on the same port at once; every call must return ok. The OpenPort that
  // follows shows the port was released.
  for (int i = 0; i < 4; ++i) closers.emplace_back([&] { EXPECT_TRUE(port->Close().ok()); });
  for (auto& t : closers) t.join();
  EXPECT_TRUE(OpenPort());
}

class SysfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-sysfs-XXXXXX";
    // mkdtemp rewrites the template in place, so tmpl holds the created directory's name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

TEST_F(SysfsTest, ListsEntriesWithADeviceSorted) {
  namespace fs = std::filesystem;
  const fs::path tty = root_ / "class" / "tty";
  fs::create_directories(tty);
  // Like real sysfs: the class entry is a link to the device directory, and "device" is a
  // link that may point anywhere.
  fs::create_directories(root_ / "devices" / "ttyUSB0");
  // The device link dangles. Because ttyUSB0 is still expected in the list, the link only has to
  // exist; its target is not checked.
  fs::create_directory_symlink("../../no-such-device", root_ / "devices" / "ttyUSB0" / "device");
  // The class entry for ttyUSB0 is itself a symlink to the device directory, unlike the three
  // plain directories below.
  fs::create_directory_symlink(root_ / "devices" / "ttyUSB0", tty / "ttyUSB0");
  fs::create_directories(tty / "ttyACM0" / "device");
  fs::create_directories(tty / "ttyS10" / "device");
  fs::create_directories(tty / "ttyS2" / "device");
  // tty5 and ptmx have no "device" entry, so neither appears in the list.
  fs::create_directories(tty / "tty5" / "power");  // virtual terminal: no device
  fs::create_directories(tty / "ptmx");

  auto ports = ListSerialPorts(tty.string());
  ASSERT_TRUE(ports.ok()) << ports.message();
  // Names are sorted as plain strings, so ttyS10 comes before ttyS2; each name is prefixed with
  // /dev/.
  EXPECT_EQ(*ports, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS10", "/dev/ttyS2",
                                              "/dev/ttyUSB0"}));
}

TEST_F(SysfsTest, MissingOrEmptyDirectoryGivesNoPorts) {
  // A directory that does not exist gives an ok empty list, not an error.
  auto missing = ListSerialPorts((root_ / "missing").string());
  ASSERT_TRUE(missing.ok()) << missing.message();
  EXPECT_TRUE(missing->empty());

  auto empty = ListSerialPorts(root_.string());
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tw::core
