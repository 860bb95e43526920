// A serial session on the real termios layer and receive thread, over a pseudo-terminal pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/manager.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// If openpty fails, name stays empty and the fixture's SetUp fails on it. Raw settings are applied
// through the master so the line discipline passes bytes unchanged.
struct Pty {
  int master = -1, slave = -1;
  std::string name;
  Pty() {
    char buf[128];
    if (openpty(&master, &slave, buf, nullptr, nullptr) != 0) return;
    name = buf;
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  void closeMaster() {
    close(master);
    master = -1;
  }
  std::string readMaster(size_t want) {
    std::string out;
    // At most 500 attempts, sleeping 10 ms whenever nothing was read, bound the wait to roughly
    // five seconds plus read time.
    for (int i = 0; i < 500 && out.size() < want; i++) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0)
        out.append(buf, n);
      else
        std::this_thread::sleep_for(10ms);
    }
    return out;
  }
};

class SerialSessionTest : public ::testing::Test {
 protected:
  Pty pty;
  Manager m;
  std::string id;

  void SetUp() override {
    ASSERT_FALSE(pty.name.empty());
    // The master is made non-blocking so readMaster's read returns at once when nothing is queued,
    // instead of hanging.
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    Config c;
    c.Kind = "serial";
    c.Port = pty.name;
    c.Baud = 9600;
    // CreateSession's result is dereferenced directly; each test uses this id.
    id = *m.CreateSession(c);
  }
  SessionSnapshot snap() { return *m.SessionSnapshot(id); }
  template <class F>
  bool eventually(F f) {
    // Up to 1000 tries 10 ms apart, about ten seconds, then one final check whose result is
    // returned.
    for (int i = 0; i < 1000 && !f(); i++) std::this_thread::sleep_for(10ms);
    return f();
  }
};

TEST_F(SerialSessionTest, BytesBothWays) {
  ASSERT_TRUE(m.Connect(id).ok()) << snap().Error;
  ASSERT_EQ(::write(pty.master, "hello", 5), 5);
  // RX counts the received bytes, so waiting for 5 waits for the whole "hello" to be recorded.
  ASSERT_TRUE(eventually([&] { return snap().RX == 5; }));
  EXPECT_EQ(snap().Records[0].Text, "hello");
  EXPECT_EQ(snap().Records[0].Direction, "rx");

  // "01 02 FF" in hex format sends three bytes, which is what TX and the master then see.
  ASSERT_TRUE(m.Send(id, SendRequest{.Text = "01 02 FF", .Format = "hex"}).ok());
  EXPECT_EQ(pty.readMaster(3), std::string("\x01\x02\xFF", 3));
  EXPECT_EQ(snap().TX, 3u);
  ASSERT_TRUE(m.Disconnect(id).ok());
}

TEST_F(SerialSessionTest, SecondSessionCannotShareThePort) {
  ASSERT_TRUE(m.Connect(id).ok());
  // The copy keeps the same port and changes only the name.
  Config c = *m.SessionConfig(id);
  c.Name = "other";
  auto other = m.CreateSession(c);
  Status st = m.Connect(*other);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(m.SessionSnapshot(*other)->State, "error");
  // A failed Connect leaves the session in the error state, with its Error text equal to the
  // returned status message.
  EXPECT_EQ(m.SessionSnapshot(*other)->Error, st.message());
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_TRUE(m.Connect(*other).ok()) << "free again once the first lets go";
}

TEST_F(SerialSessionTest, UnpluggedAdapterFailsTheSession) {
  ASSERT_TRUE(m.Connect(id).ok());
  pty.closeMaster();
  // Closing the master makes the session's reads fail, which puts it in the error state.
  ASSERT_TRUE(eventually([&] { return snap().State == "error"; }));
  EXPECT_FALSE(snap().Error.empty());
  // Disconnect and Remove always return, and a new attempt starts a new generation.
  auto t0 = std::chrono::steady_clock::now();
  (void)m.Disconnect(id);  // the close error of a dead port, if any, is not the point here
  EXPECT_EQ(snap().State, "disconnected");
  (void)m.Remove(id);
  EXPECT_EQ(m.SessionSnapshot(id).message(), "session not found");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(SerialSessionTest, DisconnectStopsTheReceiveThreadPromptly) {
  ASSERT_TRUE(m.Connect(id).ok());
  ASSERT_TRUE(m.Disconnect(id).ok());
  ASSERT_EQ(::write(pty.master, "late", 4), 4);
  std::this_thread::sleep_for(100ms);
  // Bytes written after Disconnect must not be counted, which shows the receive thread was no
  // longer reading.
  EXPECT_EQ(snap().RX, 0u);
  ASSERT_TRUE(m.Connect(id).ok()) << "the port was released: " << snap().Error;
  // After Connect, Disconnect and Connect on a fresh session, the generation is expected to read
  // 3.
  EXPECT_EQ(snap().Generation, 3u);
}

TEST(SerialSessionNoPort, MissingDeviceIsAnOpenError) {
  Manager m;
  Config c;
  c.Kind = "serial";
  c.Port = "/dev/tarnwick-does-not-exist";
  auto id = m.CreateSession(c);
  // A port path that does not exist makes Connect fail and sets the session state to error.
  Status st = m.Connect(*id);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(m.SessionSnapshot(*id)->State, "error");
  EXPECT_TRUE(m.Ports().ok()) << "listing ports never fails for lack of ports";
}

}  // namespace
}  // namespace tw::core
