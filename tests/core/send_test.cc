// Encoding, the single write path and scripted jobs.
#include "core/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/hex.h"
#include "core/manager.h"
#include "core/session.h"
#include "fakes.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

TEST(EncodeTest, Table) {
  struct Case {
    SendRequest req;
    std::string hex;    // expected bytes, when error is empty
    std::string error;  // expected error text, or a prefix ending in '*'
  };
  // Formats and encodings match case-insensitively ("HEX", "Text", "UTF-8", "utf8", "GBK"), but
  // line endings do not: "crlf" works and "CRLF" is refused. Hex skips whitespace, newlines and
  // the no-break space, ignores Encoding, and still gets the line ending appended. An empty
  // request encodes to no bytes.
  std::vector<Case> cases = {
      {{.Text = "41 42\n43", .Format = "hex", .LineEnding = "crlf"}, "4142430D0A", ""},
      {{.Text = "41\xC2\xA0"
                "42",
        .Format = "HEX"},
       "4142",
       ""},
      {{.Text = "414", .Format = "hex"}, "", "hex: odd length hex string"},
      {{.Text = "4G", .Format = "hex"}, "", "hex: invalid byte: U+0047 'G'"},
      {{.Text = "41", .Format = "hex", .Encoding = "bogus"}, "41", ""},
      {{.Text = "hi", .Format = "binary"}, "", "unsupported format"},
      {{.Text = "hi", .Encoding = "UTF-8", .LineEnding = "lf"}, "68690A", ""},
      {{.Text = "hi", .Format = "Text", .Encoding = "utf8", .LineEnding = "cr"}, "68690D", ""},
      {{.Text = "hi", .LineEnding = "CRLF"}, "", "unsupported line ending"},
      {{.Text = "hi", .LineEnding = "none"}, "6869", ""},
      {{.Text = "\xFF"}, "", "invalid UTF-8"},
      {{.Text = "caf\xC3\xA9", .Encoding = "ascii"}, "", "non-ASCII character"},
      {{.Text = "\xFF", .Encoding = "ASCII"}, "", "non-ASCII character"},
      {{.Text = "caf\xC3\xA9", .Encoding = "gbk"}, "636166A8A6", ""},
      {{.Text = "\xE4\xB8\xAD", .Encoding = "GBK"}, "D6D0", ""},
      {{.Text = "\xF0\x9F\x98\x80", .Encoding = "gbk"},
       "",
       "gbk: character U+1F600 cannot be encoded"},
      {{.Text = "x", .Encoding = "latin1"}, "", "unsupported encoding"},
      {{}, "", ""},
      {{.Text = std::string(kMaxSendText, 'a')}, std::string(), "*"},
      {{.Text = std::string(kMaxSendText + 1, 'a'), .Format = "hex"}, "", "send exceeds 1 MiB"},
  };
  // "*" rows check only that encoding succeeds; rows with an empty error compare bytes in
  // uppercase hex.
  for (const auto& c : cases) {
    auto got = Encode(c.req);
    if (c.error == "*") {
      EXPECT_TRUE(got.ok()) << "1 MiB exactly is allowed";
    } else if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.req.Text << ": " << got.message();
      EXPECT_EQ(HexUpper(*got), c.hex) << c.req.Text;
    } else {
      EXPECT_EQ(got.message(), c.error) << c.req.Text;
    }
  }
}

class SendTest : public ::testing::Test {
 protected:
  testing::FakeFactory fake;
  Manager m{fake.make()};
  std::string id;

  // Each test starts with a connected serial session on the fake transport.
  void SetUp() override {
    id = *m.CreateSession(Config{.Kind = "serial", .Port = "/dev/fake"});
    ASSERT_TRUE(m.Connect(id).ok());
  }
  SessionSnapshot snap() { return *m.SessionSnapshot(id); }
  size_t writes() {
    // The fake's writes are read under its own mutex.
    std::lock_guard<std::mutex> lk(fake.next->mu);
    return fake.next->writes.size();
  }
  // Waits for a condition with a generous bound; the machine may be loaded.
  template <class F>
  bool eventually(F f) {
    // Up to 1000 tries 10 ms apart, about 10 s.
    for (int i = 0; i < 1000; i++) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
};

TEST_F(SendTest, WriteOutcomes) {
  struct Case {
    int64_t count;
    Status err;
    std::string wantError, wantHex;
  };
  // The fake's count and error decide the outcome: -2 is taken as the full write, a short count
  // records only the bytes written, and 7 or -5 are refused. A TX record exists only where some
  // bytes were accepted.
  std::vector<Case> cases = {
      {-2, {}, "", "414243"},
      {2, {}, "short write", "4142"},
      {1, Error("write /dev/fake: input/output error"), "write /dev/fake: input/output error",
       "41"},
      {0, Error("broken"), "broken", ""},
      {7, {}, "transport returned invalid byte count 7 for 3 bytes", "414243"},
      {-5, {}, "transport returned invalid byte count -5 for 3 bytes", ""},
  };
  for (const auto& c : cases) {
    fake.next->forcedCount = c.count;
    fake.next->forcedError = c.err;
    size_t before = snap().Records.size();
    Status st = m.Send(id, SendRequest{.Text = "ABC"});
    EXPECT_EQ(st.message(), c.wantError);
    auto s = snap();
    EXPECT_EQ(s.State, "connected") << "a write error does not end the connection";
    // When no error is expected, Error is compared with itself, so it goes unchecked.
    EXPECT_EQ(s.Error, c.wantError.empty() ? s.Error : c.wantError);
    if (c.wantHex.empty()) {
      EXPECT_EQ(s.Records.size(), before) << c.count;
    } else {
      ASSERT_EQ(s.Records.size(), before + 1) << c.count;
      EXPECT_EQ(s.Records.back().Hex, c.wantHex);
      EXPECT_EQ(s.Records.back().Direction, "tx");
    }
  }
}

// afterWriteCapable turns on the fake's after-write hook; the failed second send leaves its count
// at 1.
TEST_F(SendTest, AfterWriteRunsOnlyAfterSuccessfulWrites) {
  fake.next->afterWriteCapable = true;
  ASSERT_TRUE(m.Send(id, SendRequest{.Text = "A"}).ok());
  EXPECT_EQ(fake.next->afterWrites.load(), 1);
  fake.next->forcedError = Error("x");
  fake.next->forcedCount = 0;
  EXPECT_FALSE(m.Send(id, SendRequest{.Text = "A"}).ok());
  EXPECT_EQ(fake.next->afterWrites.load(), 1);
}

TEST_F(SendTest, RefusalsWriteNothing) {
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_EQ(m.Send(id, SendRequest{.Text = "A"}).message(), "session is not connected");
  // The encoding error wins over "not connected", so encoding is checked before the connection.
  EXPECT_EQ(m.Send(id, SendRequest{.Text = "A", .Encoding = "x"}).message(),
            "unsupported encoding");
  EXPECT_EQ(writes(), 0u);

  // A ZOLVA session refuses raw and scripted sends alike, so no record is ever logged.
  auto z = *m.CreateSession(Config{.Protocol = "zolva", .Kind = "loopback"});
  ASSERT_TRUE(m.Connect(z).ok());
  EXPECT_EQ(m.Send(z, SendRequest{.Text = "A"}).message(),
            "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before raw "
            "sending");
  EXPECT_EQ(m.StartJob(z, Job{.Instructions = {{.Text = "A"}}}).message(),
            "ZOLVA protocol owns sequence allocation; use protocol queries or unbind before "
            "scripted sending");
  EXPECT_TRUE(m.SessionSnapshot(z)->Records.empty());
}

TEST_F(SendTest, JobValidation) {
  SendRequest ok{.Text = "A"};
  struct Case {
    std::string session;
    Job job;
    std::string error;
  };
  // The "session-404" rows fail on their second instruction, so instructions are validated before
  // the session lookup.
  std::vector<Case> cases = {
      {id, Job{}, "invalid job"},
      {id, Job{.Instructions = {ok}, .Repeat = -1}, "invalid job"},
      {id, Job{.Instructions = {ok}, .IntervalMS = -1}, "invalid job"},
      {"session-404", Job{.Instructions = {ok, {.Text = "A", .DelayMS = -1}}}, "negative delay"},
      {"session-404", Job{.Instructions = {ok, {.Text = "ZZ", .Format = "hex"}}},
       "hex: invalid byte: U+005A 'Z'"},
      {"session-404", Job{.Instructions = {ok}}, "session not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.StartJob(c.session, c.job).message(), c.error);
  // No refused job occupies the slot.
  EXPECT_FALSE(snap().JobRunning);
  ASSERT_TRUE(m.StopJob(id).ok()) << "stopping with no job succeeds";
}

TEST_F(SendTest, JobRunsItsRoundsThenEnds) {
  // Two rounds of A then B give four writes in order.
  Job job{.Instructions = {{.Text = "A", .DelayMS = 20}, {.Text = "B", .DelayMS = 20}},
          .Repeat = 2};
  ASSERT_TRUE(m.StartJob(id, job).ok());
  EXPECT_TRUE(snap().JobRunning);
  // A second start is refused while the first job holds the slot.
  EXPECT_EQ(m.StartJob(id, job).message(), "job already running");
  ASSERT_TRUE(eventually([&] { return !snap().JobRunning; }));
  std::lock_guard<std::mutex> lk(fake.next->mu);
  EXPECT_EQ(fake.next->writes, (std::vector<std::string>{"A", "B", "A", "B"}));
}

TEST_F(SendTest, StopJobDuringADelaySendsNothingMore) {
  // The 60 s delay comes before the instruction's write, so stopping within it leaves zero writes.
  ASSERT_TRUE(m.StartJob(id, Job{.Instructions = {{.Text = "A", .DelayMS = 60000}}}).ok());
  ASSERT_TRUE(m.StopJob(id).ok());
  // StopJob frees the slot at once, without waiting out the delay.
  EXPECT_FALSE(snap().JobRunning);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(writes(), 0u);
  // The slot is free again.
  ASSERT_TRUE(m.StartJob(id, Job{.Instructions = {{.Text = "B"}}, .Repeat = 1}).ok());
  ASSERT_TRUE(eventually([&] { return !snap().JobRunning; }));
  EXPECT_EQ(writes(), 1u);
}

TEST_F(SendTest, DisconnectEndsTheJobForGood) {
  // With Repeat left unset, the single instruction is written at least twice.
  ASSERT_TRUE(m.StartJob(id, Job{.Instructions = {{.Text = "A", .DelayMS = 5}}}).ok());
  ASSERT_TRUE(eventually([&] { return writes() >= 2; }));
  ASSERT_TRUE(m.Disconnect(id).ok());
  EXPECT_FALSE(snap().JobRunning);
  size_t n = writes();
  ASSERT_TRUE(m.Connect(id).ok());
  std::this_thread::sleep_for(50ms);
  // The job does not resume on reconnect.
  EXPECT_EQ(writes(), n) << "the next connection does not resume the job";
  EXPECT_FALSE(snap().JobRunning);
}

TEST_F(SendTest, FailedSendEndsTheJobWithItsError) {
  // A count of 0 with an error makes the first write fail.
  fake.next->forcedError = Error("write failed");
  fake.next->forcedCount = 0;
  ASSERT_TRUE(m.StartJob(id, Job{.Instructions = {{.Text = "A"}}}).ok());
  ASSERT_TRUE(eventually([&] { return !snap().JobRunning; }));
  // The job ends on its first failed write and leaves that error on the session; the fake recorded
  // that single attempt.
  EXPECT_EQ(snap().Error, "write failed");
  EXPECT_EQ(writes(), 1u);
}

}  // namespace
}  // namespace tw::core
