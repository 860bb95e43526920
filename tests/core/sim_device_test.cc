// The simulated devices on their own: request parsing, responses, faults, delivery timing.
#include "core/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "base/hex.h"
#include "core/sim_frame.h"
#include "demo_fault.h"
#include "protocol/crc.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// Collects what a device delivers.
struct RxLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> pieces;

  RxCallback callback() {
    return [this](std::string_view b) {
      std::lock_guard<std::mutex> lk(mu);
      pieces.emplace_back(b);
      cv.notify_all();
    };
  }
  // Generous bound: the delivery thread may be slow to run on a loaded machine.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 20s, [&] { return pieces.size() >= n; });
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu);
    return pieces;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return pieces.size();
  }
};

std::string TempRequest(uint8_t seq) { return BuildBinaryFrame(seq, 0x01, {}); }

std::string TempResponse(uint8_t seq, int16_t tenths) {
  auto t = static_cast<uint16_t>(tenths);
  char p[2] = {static_cast<char>(t & 0xFF), static_cast<char>(t >> 8)};
  return BuildBinaryFrame(seq, 0x81, std::string_view(p, 2));
}

std::string At(uint64_t n, const std::string& data, const std::string& status = "OK") {
  return "+SEQ:" + std::to_string(n) + "\r\n" + data + status + "\r\n";
}

class SimDeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualDemoClock> clock = std::make_shared<ManualDemoClock>();
  CancelSource conn = WithCancel(CancelToken::Background());
  RxLog rx;

  std::unique_ptr<SimDevice> make(const std::string& kind) {
    return std::make_unique<SimDevice>(kind, conn.token, rx.callback(), clock);
  }
  // One write as the write path performs it: Write, then AfterWrite when it succeeded.
  void request(SimDevice& d, std::string_view bytes) {
    WriteOutcome w = d.Write(bytes);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    ASSERT_EQ(w.count, static_cast<int64_t>(bytes.size()));
    d.AfterWrite();
  }
  // Moves the clock past the ordinary reply delay and waits for n pieces in all.
  std::vector<std::string> answers(size_t n) {
    clock->Advance(kSimReplyDelay);
    EXPECT_TRUE(rx.waitFor(n)) << "got " << rx.size() << " of " << n;
    return rx.all();
  }
};

TEST_F(SimDeviceTest, AtTemperatureCycles) {
  auto d = make("sim-at");
  for (int i = 0; i < 22; i++) request(*d, "AT+TEMP?\r\n");
  auto got = answers(22);
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[0], At(1, "+TEMP:23.1\r\n"));
  EXPECT_EQ(got[1], At(2, "+TEMP:23.2\r\n"));
  EXPECT_EQ(got[2], At(3, "+TEMP:23.3\r\n"));
  EXPECT_EQ(got[19], At(20, "+TEMP:25.0\r\n"));
  EXPECT_EQ(got[20], At(21, "+TEMP:23.0\r\n"));
  EXPECT_EQ(got[21], At(22, "+TEMP:23.1\r\n"));
}

TEST_F(SimDeviceTest, AtCommands) {
  struct Case {
    std::string request, data, status;
  };
  std::vector<Case> cases = {
      {"AT", "", "OK"},
      {"AT+VERSION?", "+VERSION:Quennet/1.0\r\n", "OK"},
      {"AT+RATE=100", "+RATE:100\r\n", "OK"},
      {"AT+RATE=1", "+RATE:1\r\n", "OK"},
      {"AT+RATE=007", "+RATE:007\r\n", "OK"},  // the value exactly as sent
      {"AT+RATE=0", "", "ERROR"},
      {"AT+RATE=101", "", "ERROR"},
      {"AT+RATE=", "", "ERROR"},
      {"AT+RATE=1x", "", "ERROR"},
      {"at", "", "ERROR"},
      {"HELLO", "", "ERROR"},
      {"AT+TEMP?", "+TEMP:24.2\r\n", "OK"},  // the 12th request: 230 + 12
  };
  auto d = make("sim-at");
  for (const auto& c : cases) request(*d, c.request + "\r\n");
  auto got = answers(cases.size());
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(got[i], At(i + 1, cases[i].data, cases[i].status)) << cases[i].request;
}

TEST_F(SimDeviceTest, AtLinesAcrossWritesAndEmptyLines) {
  auto d = make("sim-at");
  request(*d, "AT\r");
  EXPECT_EQ(d->counter(), 0u);
  request(*d, "\n\r\n\r\nAT+TEMP?\r\nAT+VER");
  EXPECT_EQ(d->counter(), 2u);
  request(*d, "SION?\r\n");
  auto got = answers(3);
  EXPECT_EQ(got, (std::vector<std::string>{At(1, ""), At(2, "+TEMP:23.2\r\n"),
                                           At(3, "+VERSION:Quennet/1.0\r\n")}));
}

TEST_F(SimDeviceTest, BinaryFraming) {
  auto d = make("sim-binary");
  std::string good = TempRequest(7);
  std::string badCrc = good;
  badCrc.back() = static_cast<char>(badCrc.back() ^ 1);

  request(*d, badCrc);                             // not answered, not counted
  request(*d, BuildBinaryFrame(1, 0x02, {}));      // foreign command
  request(*d, BuildBinaryFrame(2, 0x01, "\x01"));  // TEMP with a payload
  EXPECT_EQ(d->counter(), 0u);
  request(*d, std::string("\x00\x11\xA5\xA5", 4) + good);  // resynchronises on A5 5A
  request(*d, good.substr(0, 1));                          // a kept trailing A5...
  EXPECT_EQ(d->counter(), 1u);
  request(*d, good.substr(1, 3));  // ...and a header too short to read LEN
  request(*d, good.substr(4));
  EXPECT_EQ(d->counter(), 2u);
  request(*d, std::string("\x12\x34\xA5", 3));
  request(*d, good.substr(1));
  auto got = answers(3);
  EXPECT_EQ(got, (std::vector<std::string>{TempResponse(7, 231), TempResponse(7, 232),
                                           TempResponse(7, 233)}));
}

TEST_F(SimDeviceTest, BinaryResponseLayout) {
  auto d = make("sim-binary");
  request(*d, TempRequest(0xFE));
  auto got = answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(HexUpper(got[0]).substr(0, 14), "A55AFE8102E700");
  uint16_t crc = protocol::Crc16Modbus(std::string_view(got[0]).substr(0, 7));
  EXPECT_EQ(static_cast<uint8_t>(got[0][7]), crc & 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(got[0][8]), crc >> 8);
}

TEST_F(SimDeviceTest, SplitRequestAnsweredOnceAfterSecondWrite) {
  auto d = make("sim-binary");
  std::string frame = TempRequest(3);
  request(*d, frame.substr(0, 1));
  clock->Advance(1s);
  request(*d, frame.substr(1));
  auto got = answers(1);
  // A marker request proves nothing else was due before it.
  request(*d, TempRequest(4));
  got = answers(2);
  EXPECT_EQ(got, (std::vector<std::string>{TempResponse(3, 231), TempResponse(4, 232)}));
}

TEST_F(SimDeviceTest, FaultsEveryNthRequest) {
  struct Case {
    std::string kind;
    DemoFault fault;
    int requests;
    std::vector<std::string> want;
  };
  std::string crcHit = TempResponse(1, 232);
  crcHit.back() = static_cast<char>(crcHit.back() ^ 0x80);
  std::vector<Case> cases = {
      {"sim-at",
       Fault("drop", 3, false),
       4,
       {At(1, "+TEMP:23.1\r\n"), At(2, "+TEMP:23.2\r\n"), At(4, "+TEMP:23.4\r\n")}},
      {"sim-binary",
       Fault("crc", 2, false),
       3,
       {TempResponse(0, 231), crcHit, TempResponse(2, 233)}},
      {"sim-at", Fault("spike", 2, false), 2, {At(1, "+TEMP:23.1\r\n"), At(2, "+TEMP:95.0\r\n")}},
      {"sim-binary", Fault("spike", 1, false), 1, {TempResponse(0, 950)}},
      // "none" never hits, whatever the frequency.
      {"sim-at", Fault("none", 1, false), 1, {At(1, "+TEMP:23.1\r\n")}},
      // crc applies to binary frames only.
      {"sim-at", Fault("crc", 1, false), 1, {At(1, "+TEMP:23.1\r\n")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.fault.Mode);
    RxLog local;
    SimDevice d(c.kind, conn.token, local.callback(), clock);
    d.SetFault(c.fault);
    for (int i = 0; i < c.requests; i++) {
      std::string req =
          c.kind == "sim-at" ? std::string("AT+TEMP?\r\n") : TempRequest(static_cast<uint8_t>(i));
      ASSERT_TRUE(d.Write(req).status.ok());
      d.AfterWrite();
    }
    clock->Advance(kSimReplyDelay);
    ASSERT_TRUE(local.waitFor(c.want.size()));
    EXPECT_EQ(local.all(), c.want);
    EXPECT_EQ(d.counter(), static_cast<uint64_t>(c.requests));
  }
}

TEST_F(SimDeviceTest, CrcFaultFlipsOnlyTheTopBitOfCrcHigh) {
  auto d = make("sim-binary");
  d->SetFault({"crc", 1, false});
  request(*d, TempRequest(9));
  auto got = answers(1);
  std::string right = TempResponse(9, 231);
  ASSERT_EQ(got[0].size(), 9u);
  EXPECT_EQ(got[0].substr(0, 8), right.substr(0, 8));
  EXPECT_EQ(static_cast<uint8_t>(got[0][8] ^ right[8]), 0x80);
}

TEST_F(SimDeviceTest, DelayFaultIsOvertakenByLaterResponses) {
  auto d = make("sim-at");
  d->SetFault({"delay", 2, false});
  request(*d, "AT+TEMP?\r\n");
  request(*d, "AT+TEMP?\r\n");
  request(*d, "AT+TEMP?\r\n");
  auto got = answers(2);
  EXPECT_EQ(got, (std::vector<std::string>{At(1, "+TEMP:23.1\r\n"), At(3, "+TEMP:23.3\r\n")}));
  d->SetFault(DefaultDemoFault());  // the markers below must not be delayed themselves
  // At 700 ms a fresh request is answered first: the delayed one is still not due.
  clock->Advance(695ms);
  request(*d, "AT\r\n");
  got = answers(3);
  EXPECT_EQ(got[2], At(4, ""));
  clock->Advance(89ms);  // 794 ms after the first writes
  request(*d, "AT\r\n");
  got = answers(4);  // 799 ms
  EXPECT_EQ(got[3], At(5, ""));
  clock->Advance(1ms);  // 800 ms
  ASSERT_TRUE(rx.waitFor(5));
  EXPECT_EQ(rx.all()[4], At(2, "+TEMP:23.2\r\n"));
}

TEST_F(SimDeviceTest, SplitDeliversPiecesOfOneAndTwoBytes) {
  auto d = make("sim-binary");
  d->SetFault({"none", 3, true});  // split applies whether or not the fault hits
  request(*d, TempRequest(1));
  request(*d, TempRequest(2));
  auto got = answers(12);
  ASSERT_EQ(got.size(), 12u);
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& p : got) {
    sizes.push_back(p.size());
    joined += p;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}));
  // One response at a time: the pieces of the two never interleave.
  EXPECT_EQ(joined, TempResponse(1, 231) + TempResponse(2, 232));
}

TEST_F(SimDeviceTest, DeliveryWaitsForAfterWriteAndCountsFromTheWrite) {
  auto d = make("sim-at");
  ASSERT_TRUE(d->Write("AT\r\n").status.ok());
  clock->Advance(3ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rx.size(), 0u) << "delivered before the TX record existed";
  d->AfterWrite();
  clock->Advance(2ms);  // 5 ms after the write
  ASSERT_TRUE(rx.waitFor(1));
  EXPECT_EQ(rx.all()[0], At(1, ""));
}

TEST_F(SimDeviceTest, NothingDeliveredAfterCancelOrClose) {
  auto d = make("sim-at");
  request(*d, "AT\r\n");
  conn.cancel();
  clock->Advance(1s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rx.size(), 0u);

  CancelSource live = WithCancel(CancelToken::Background());
  SimDevice e("sim-at", live.token, rx.callback(), clock);
  ASSERT_TRUE(e.Write("AT\r\n").status.ok());
  e.AfterWrite();
  EXPECT_TRUE(e.Close().ok());
  EXPECT_TRUE(e.Close().ok());
  clock->Advance(1s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(rx.size(), 0u);
  WriteOutcome w = e.Write("AT\r\n");
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.status.message(), "simulator closed");
}

TEST_F(SimDeviceTest, RequestBufferLimit) {
  for (std::string kind : {"sim-at", "sim-binary"}) {
    SCOPED_TRACE(kind);
    auto d = make(kind);
    // 4096 unparsed bytes are kept; one more empties the buffer.
    std::string fill = kind == "sim-at"
                           ? std::string(4096, 'x')
                           : std::string("\xA5\x5A\x00\x01\xFF", 5) + std::string(200, '\0');
    EXPECT_TRUE(d->Write(fill).status.ok());
    WriteOutcome w = d->Write(std::string(4096 - fill.size() + 1, 'y'));
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.status.message(), "simulator request buffer exceeded 4096 bytes");
    EXPECT_EQ(d->counter(), 0u);
    // The buffer was emptied: a fresh request parses at once.
    size_t before = rx.size();
    request(*d, kind == "sim-at" ? std::string("AT\r\n") : TempRequest(0));
    EXPECT_EQ(d->counter(), 1u);
    answers(before + 1);
  }
}

// Random bytes of random lengths never crash or block a device, writes either succeed whole
// or fail on the buffer limit, and the device still answers afterwards.
TEST_F(SimDeviceTest, GarbageNeverBreaksTheDevice) {
  std::mt19937 rng(12345);
  for (std::string kind : {"sim-at", "sim-binary"}) {
    SCOPED_TRACE(kind);
    RxLog local;
    SimDevice d(kind, conn.token, local.callback(), clock);
    d.SetFault({"none", 1, false});
    for (int i = 0; i < 3000; i++) {
      std::string bytes(rng() % 300, '\0');
      for (auto& c : bytes) {
        // Bias towards framing bytes so headers, CR LF and partial frames are common.
        uint32_t r = rng() % 8;
        c = r == 0 ? '\xA5' : r == 1 ? '\x5A' : r == 2 ? '\r' : r == 3 ? '\n' : char(rng());
      }
      WriteOutcome w = d.Write(bytes);
      if (w.status.ok()) {
        EXPECT_EQ(w.count, static_cast<int64_t>(bytes.size()));
        d.AfterWrite();
      } else {
        EXPECT_EQ(w.status.message(), "simulator request buffer exceeded 4096 bytes");
        EXPECT_EQ(w.count, 0);
      }
    }
    // Flush whatever partial request is left: 262 bytes complete any started frame.
    uint64_t before = d.counter();
    if (kind == "sim-at") {
      (void)d.Write("\r\n");
    } else {
      (void)d.Write(std::string(262, '\0'));
    }
    d.AfterWrite();
    uint64_t flushed = d.counter();
    ASSERT_TRUE(d.Write(kind == "sim-at" ? std::string("AT\r\n") : TempRequest(0x42)).status.ok());
    EXPECT_EQ(d.counter(), flushed + 1) << "started at " << before;
    d.AfterWrite();
    clock->Advance(kSimReplyDelay);
    // Every request is answered once; the last answer is ours.
    ASSERT_TRUE(local.waitFor(d.counter()));
    auto got = local.all();
    if (kind == "sim-at") {
      EXPECT_EQ(got.back(), At(d.counter(), ""));
    } else {
      EXPECT_EQ(got.back().substr(0, 4), "\xA5\x5A\x42\x81");
    }
  }
}

}  // namespace
}  // namespace tw::core
