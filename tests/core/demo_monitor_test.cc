// The demo monitor fed directly: pairing, deadlines, samples, events and their limits.
#include "core/demo_monitor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/sim_frame.h"

namespace tw::core {
namespace {

using namespace std::chrono_literals;

// A frame with command 0x01 and no payload; BinaryRequests shows that other commands, or 0x01 with
// a payload, are rejected.
std::string TempRequest(uint8_t seq) { return BuildBinaryFrame(seq, 0x01, {}); }

// Encodes tenths of a degree as two bytes, low byte first; the cast keeps the sign, so -50 reads
// back as -5.0 and 231 as 23.1.
std::string TempResponse(uint8_t seq, int16_t tenths) {
  auto t = static_cast<uint16_t>(tenths);
  char p[2] = {static_cast<char>(t & 0xFF), static_cast<char>(t >> 8)};
  return BuildBinaryFrame(seq, 0x81, std::string_view(p, 2));
}

// Mirrors the event fields the tests compare; the defaulted == compares all four.
struct Ev {
  std::string kind, severity, message;
  uint64_t record;
  bool operator==(const Ev&) const = default;
};

// Lets gtest print mismatched events readably.
std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.kind << ", " << e.severity << ", " << e.message << ", " << e.record << "}";
}

std::vector<Ev> Events(const DemoMonitor& m) {
  std::vector<Ev> out;
  for (const auto& e : m.state().Events)
    out.push_back({e.Kind, e.Severity, e.Message, e.RecordSequence});
  return out;
}

std::vector<double> Values(const DemoMonitor& m) {
  std::vector<double> out;
  for (const auto& s : m.state().Samples) out.push_back(s.Value);
  return out;
}

class DemoMonitorTest : public ::testing::Test {
 protected:
  // Both monitors share one manual clock, which moves only when a test advances it.
  std::shared_ptr<ManualDemoClock> clock = std::make_shared<ManualDemoClock>();
  DemoMonitor at{"sim-at", clock};
  DemoMonitor bin{"sim-binary", clock};
};

TEST_F(DemoMonitorTest, FreshState) {
  const DemoState& s = at.state();
  EXPECT_EQ(s.ThresholdC, 60.0);
  EXPECT_EQ(s.NextSequence, 0);
  EXPECT_EQ(s.Fault, (DemoFault{"none", 3, false}));
  // The serialised form of a fresh state, in field order, with empty samples and events.
  EXPECT_EQ(ToJson(s),
            R"({"thresholdC":60,"samples":[],"events":[],"nextSequence":0,"requests":0,)"
            R"("responses":0,"crcErrors":0,"timeouts":0,"fault":{"mode":"none","every":3,)"
            R"("split":false}})");
}

TEST_F(DemoMonitorTest, AtRequestAnsweredWithSample) {
  at.Sent("AT+TEMP?\r\n", 1);
  EXPECT_EQ(at.state().Requests, 1u);
  EXPECT_EQ(at.state().NextSequence, 1);
  // The request stays pending until a response carrying +SEQ:1 matches it.
  EXPECT_TRUE(at.Pending(1));
  at.Received("+SEQ:1\r\n+TEMP:23.1\r\nOK\r\n", 2);
  const DemoState& s = at.state();
  EXPECT_EQ(s.Responses, 1u);
  ASSERT_EQ(s.Samples.size(), 1u);
  EXPECT_EQ(s.Samples[0].Sequence, 1u);
  EXPECT_EQ(s.Samples[0].Value, 23.1);
  EXPECT_EQ(s.Samples[0].Unit, "°C");
  // RecordSequence is the record number passed to Received.
  EXPECT_EQ(s.Samples[0].RecordSequence, 2u);
  EXPECT_FALSE(s.Samples[0].Time.empty());
  EXPECT_TRUE(s.Events.empty());
  EXPECT_FALSE(at.Pending(1));
}

TEST_F(DemoMonitorTest, AtResponses) {
  struct Case {
    std::string name;
    std::string sent;  // one request line, or empty
    std::string received;
    std::vector<double> samples;
    std::vector<Ev> events;
    uint64_t responses;
  };
  // Responses counts a matched sequence even when the body fails; a malformed, non-numeric, empty,
  // signed or unknown sequence is not counted; -273.15 and 1000 are accepted and 60.0 raises no
  // event.
  const std::vector<Case> cases = {
      {"device error",
       "HELLO\r\n",
       "+SEQ:1\r\nERROR\r\n",
       {},
       {{"device", "error", "AT command returned ERROR", 2}},
       1},
      {"no sequence line",
       "AT\r\n",
       "garbage\r\nOK\r\n",
       {},
       {{"parse", "error", "Malformed AT response sequence", 2}},
       0},
      {"bad sequence",
       "AT\r\n",
       "+SEQ:x1\r\nOK\r\n",
       {},
       {{"parse", "error", "Invalid AT response sequence", 2}},
       0},
      {"empty sequence",
       "AT\r\n",
       "+SEQ:\r\nOK\r\n",
       {},
       {{"parse", "error", "Invalid AT response sequence", 2}},
       0},
      {"signed sequence",
       "AT\r\n",
       "+SEQ:-1\r\nOK\r\n",
       {},
       {{"parse", "error", "Invalid AT response sequence", 2}},
       0},
      {"unknown sequence",
       "AT\r\n",
       "+SEQ:9\r\nOK\r\n",
       {},
       {{"late", "warning", "Unmatched or late response sequence 9 rejected", 2}},
       0},
      {"temperature missing",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\nOK\r\n",
       {},
       {{"parse", "error", "Missing or invalid AT temperature", 2}},
       1},
      {"temperature NaN",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:nan\r\nOK\r\n",
       {},
       {{"parse", "error", "Missing or invalid AT temperature", 2}},
       1},
      {"temperature above range",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:1000.1\r\nOK\r\n",
       {},
       {{"parse", "error", "Missing or invalid AT temperature", 2}},
       1},
      {"temperature below range",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:-273.16\r\nOK\r\n",
       {},
       {{"parse", "error", "Missing or invalid AT temperature", 2}},
       1},
      {"temperature with junk",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:23.1C\r\nOK\r\n",
       {},
       {{"parse", "error", "Missing or invalid AT temperature", 2}},
       1},
      {"range bounds",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:-273.15\r\n+TEMP:1000\r\nOK\r\n",
       {-273.15, 1000},
       {{"threshold", "warning", "Temperature 1000.0°C exceeds 60.0°C threshold", 2}},
       1},
      {"threshold",
       "AT+TEMP?\r\n",
       "+SEQ:1\r\n+TEMP:95.0\r\nOK\r\n",
       {95.0},
       {{"threshold", "warning", "Temperature 95.0°C exceeds 60.0°C threshold", 2}},
       1},
      {"at the threshold", "AT+TEMP?\r\n", "+SEQ:1\r\n+TEMP:60.0\r\nOK\r\n", {60.0}, {}, 1},
      {"other commands yield no sample", "AT\r\n", "+SEQ:1\r\n+TEMP:23.1\r\nOK\r\n", {}, {}, 1},
      {"earliest terminator ends the response",
       "AT+VERSION?\r\n",
       "+SEQ:1\r\nOK\r\n+SEQ:1\r\nOK\r\n",
       {},
       {{"late", "warning", "Unmatched or late response sequence 1 rejected", 2}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh monitor per case, so each request gets sequence 1; record 1 is the send and record 2
    // the reply, which is why every event names record 2.
    DemoMonitor m("sim-at", clock);
    m.Sent(c.sent, 1);
    m.Received(c.received, 2);
    EXPECT_EQ(Values(m), c.samples);
    EXPECT_EQ(Events(m), c.events);
    EXPECT_EQ(m.state().Responses, c.responses);
    // Every case's single line, even HELLO, counts as a request.
    EXPECT_EQ(m.state().Requests, 1u);
  }
}

TEST_F(DemoMonitorTest, AtRequestLines) {
  // Without a line feed the line is not finished, so nothing is counted yet.
  at.Sent("AT\r", 1);
  EXPECT_EQ(at.state().Requests, 0u);
  // The leading \n completes the buffered AT\r line (request 1), the empty line is skipped,
  // AT+TEMP? is request 2, and the trailing AT stays buffered.
  at.Sent("\n\r\nAT+TEMP?\r\nAT", 2);  // the empty line is no request
  EXPECT_EQ(at.state().Requests, 2u);
  for (int i = 0; i < 300; i++) at.Sent("AT\r\n", 3);
  // The buffered AT joins the first AT\r\n into one line, so 300 sends add 300: 302 in all, and
  // NextSequence wraps to 302 % 256 = 46.
  EXPECT_EQ(at.state().Requests, 302u);
  EXPECT_EQ(at.state().NextSequence, 302 % 256);
}

TEST_F(DemoMonitorTest, SplitResponsesGiveTheSameSamples) {
  DemoMonitor whole("sim-binary", clock), split("sim-binary", clock);
  DemoMonitor wholeAt("sim-at", clock), splitAt("sim-at", clock);
  std::string binReplies, atReplies;
  for (uint8_t i = 0; i < 5; i++) {
    whole.Sent(TempRequest(i), 1);
    split.Sent(TempRequest(i), 1);
    // Binary sequences start at 0, so response i carries 231 + i tenths, giving 23.1 to 23.5.
    binReplies += TempResponse(i, static_cast<int16_t>(231 + i));
    wholeAt.Sent("AT+TEMP?\r\n", 1);
    splitAt.Sent("AT+TEMP?\r\n", 1);
    // AT sequences start at 1, hence i + 1; the temperatures run 20.5 to 24.5.
    atReplies +=
        "+SEQ:" + std::to_string(i + 1) + "\r\n+TEMP:2" + std::to_string(i) + ".5\r\nOK\r\n";
  }
  whole.Received(binReplies, 2);
  wholeAt.Received(atReplies, 2);
  for (size_t b = 0; b < binReplies.size();) {
    // The piece size depends on the offset: 0 gives 1, 1 gives 2, 3 gives 1, 4 gives 2, so the
    // replies arrive in alternating 1- and 2-byte pieces across frame and line edges.
    size_t n = std::min(b % 3 + 1, binReplies.size() - b);
    split.Received(binReplies.substr(b, n), 2);
    b += n;
  }
  for (size_t b = 0; b < atReplies.size();) {
    size_t n = std::min(b % 3 + 1, atReplies.size() - b);
    splitAt.Received(atReplies.substr(b, n), 2);
    b += n;
  }
  EXPECT_EQ(Values(whole), (std::vector<double>{23.1, 23.2, 23.3, 23.4, 23.5}));
  EXPECT_EQ(Values(split), Values(whole));
  EXPECT_EQ(Values(wholeAt), (std::vector<double>{20.5, 21.5, 22.5, 23.5, 24.5}));
  EXPECT_EQ(Values(splitAt), Values(wholeAt));
  EXPECT_TRUE(split.state().Events.empty());
  EXPECT_TRUE(splitAt.state().Events.empty());
}

TEST_F(DemoMonitorTest, BinaryRequests) {
  // Sending sequence 0 sets NextSequence to 1; 255 wraps it to 0.
  bin.Sent(TempRequest(0), 1);
  EXPECT_EQ(bin.state().NextSequence, 1);
  bin.Sent(TempRequest(255), 2);
  EXPECT_EQ(bin.state().NextSequence, 0);  // 255 wraps to 0
  bin.Sent(TempRequest(0), 3);             // still pending
  std::string badCrc = TempRequest(7);
  // Flipping one bit breaks the frame's CRC, which the monitor reports as an outgoing CRC error.
  badCrc[5] = static_cast<char>(badCrc[5] ^ 1);
  bin.Sent(badCrc, 4);
  bin.Sent(BuildBinaryFrame(8, 0x02, {}), 5);
  bin.Sent(BuildBinaryFrame(9, 0x01, "x"), 6);
  // Three requests are counted: 0, 255 and the reused 0, which also raises an event; NextSequence
  // stays 0, and the broken and unsupported frames are not counted.
  EXPECT_EQ(bin.state().Requests, 3u);
  EXPECT_EQ(bin.state().NextSequence, 0);
  EXPECT_EQ(Events(bin), (std::vector<Ev>{
                             {"sequence", "error", "Outgoing sequence reused while pending", 3},
                             {"request-crc", "error", "Outgoing frame CRC invalid", 4},
                             {"request-command", "error", "Unsupported outgoing frame", 5},
                             {"request-command", "error", "Unsupported outgoing frame", 6},
                         }));
}

TEST_F(DemoMonitorTest, BinaryResponses) {
  bin.Sent(TempRequest(1) + TempRequest(2) + TempRequest(3), 1);
  std::string badCrc = TempResponse(2, 232);
  badCrc[8] = static_cast<char>(badCrc[8] ^ 0x80);
  // -50 tenths becomes the -5.0 sample.
  bin.Received(TempResponse(1, -50), 2);
  // The corrupted response counts a CRC error and leaves request 2 pending.
  bin.Received(badCrc, 3);
  // A wrong command or payload length is a parse event, and request 3 stays pending for the valid
  // reply.
  bin.Received(BuildBinaryFrame(3, 0x82, "ab"), 4);
  bin.Received(BuildBinaryFrame(3, 0x81, "abc"), 5);
  bin.Received(TempResponse(3, 950), 6);
  // Sequence 3 was already answered, so this repeat is late.
  bin.Received(TempResponse(3, 231), 7);
  const DemoState& s = bin.state();
  EXPECT_EQ(Values(bin), (std::vector<double>{-5.0, 95.0}));
  EXPECT_EQ(s.Samples[0].Sequence, 1u);
  EXPECT_EQ(s.Samples[1].Sequence, 3u);
  EXPECT_EQ(s.Samples[1].RecordSequence, 6u);
  EXPECT_EQ(s.CRCErrors, 1u);
  EXPECT_EQ(s.Responses, 2u);
  EXPECT_EQ(Events(bin),
            (std::vector<Ev>{
                {"crc", "error", "Response CRC16 mismatch; sample rejected", 3},
                {"parse", "error", "Unsupported response command/length", 4},
                {"parse", "error", "Unsupported response command/length", 5},
                {"threshold", "warning", "Temperature 95.0°C exceeds 60.0°C threshold", 6},
                {"late", "warning", "Unmatched or late response sequence 3 rejected", 7},
            }));
  EXPECT_TRUE(bin.Pending(2));
}

TEST_F(DemoMonitorTest, DeadlineAndLateResponse) {
  // Requests are numbered 1 and 2 in the order sent; the events name these numbers, not the frame
  // sequences 9 and 3.
  bin.Sent(TempRequest(9), 11);  // request 1
  clock->Advance(100ms);
  bin.Sent(TempRequest(3), 12);  // request 2
  clock->Advance(299ms);
  bin.Expire(clock->Now());
  EXPECT_EQ(bin.state().Timeouts, 0u);
  // Request 1 is now 400ms old, and a deadline is reached at exactly 400ms; request 2 is only
  // 300ms old.
  clock->Advance(1ms);  // request 1 is exactly at its deadline; request 2 not yet
  bin.Expire(clock->Now());
  EXPECT_EQ(bin.state().Timeouts, 1u);
  // A response handled at its request's deadline is late: expiry runs first.
  clock->Advance(100ms);
  // At 500ms request 2 is due; expiry runs before matching, so it times out and both replies are
  // late.
  bin.Received(TempResponse(3, 232), 13);
  bin.Received(TempResponse(9, 231), 14);
  EXPECT_EQ(bin.state().Timeouts, 2u);
  EXPECT_EQ(bin.state().Responses, 0u);
  EXPECT_TRUE(bin.state().Samples.empty());
  EXPECT_EQ(Events(bin),
            (std::vector<Ev>{
                {"timeout", "error", "Request 1 timed out after 400ms", 11},
                {"timeout", "error", "Request 2 timed out after 400ms", 12},
                {"late", "warning", "Unmatched or late response sequence 3 rejected", 13},
                {"late", "warning", "Unmatched or late response sequence 9 rejected", 14},
            }));
}

// After 1s all three are overdue, and the timeouts come out in send order, not sequence order.
TEST_F(DemoMonitorTest, TimeoutsInRequestOrder) {
  // SEQ order and request order differ: 200, 5, 100.
  bin.Sent(TempRequest(200) + TempRequest(5) + TempRequest(100), 1);
  clock->Advance(1s);
  bin.Expire(clock->Now());
  auto ev = Events(bin);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].message, "Request 1 timed out after 400ms");
  EXPECT_EQ(ev[1].message, "Request 2 timed out after 400ms");
  EXPECT_EQ(ev[2].message, "Request 3 timed out after 400ms");
}

TEST_F(DemoMonitorTest, SampleAndEventLimits) {
  // 301 samples into a 300-sample cap drops the oldest, sequence 1.
  for (int i = 1; i <= 301; i++) {
    at.Sent("AT+TEMP?\r\n", 1);
    at.Received("+SEQ:" + std::to_string(i) + "\r\n+TEMP:23.1\r\nOK\r\n", 2);
  }
  ASSERT_EQ(at.state().Samples.size(), 300u);
  EXPECT_EQ(at.state().Samples.front().Sequence, 2u);
  EXPECT_EQ(at.state().Samples.back().Sequence, 301u);

  // 101 late events into a 100-event cap drop the first, for sequence 1001.
  for (int i = 1; i <= 101; i++) at.Received("+SEQ:" + std::to_string(1000 + i) + "\r\nOK\r\n", 3);
  ASSERT_EQ(at.state().Events.size(), 100u);
  EXPECT_EQ(at.state().Events.front().Message, "Unmatched or late response sequence 1002 rejected");
  EXPECT_EQ(at.state().Events.back().Message, "Unmatched or late response sequence 1101 rejected");
}

TEST_F(DemoMonitorTest, BufferLimits) {
  for (DemoMonitor* m : {&at, &bin}) {
    SCOPED_TRACE(m->kind());
    // Each partial input sits below the 4096-byte limit without an event; the padding below brings
    // each buffer to 4097 bytes.
    std::string partial =
        m == &at ? std::string(4096, 'x') : std::string("\xA5\x5A\x00\x01\xFF", 5);
    m->Sent(partial, 1);
    m->Received(partial, 2);
    EXPECT_TRUE(m->state().Events.empty());
    m->Sent(std::string(4097 - partial.size(), 'y'), 3);
    m->Received(std::string(4097 - partial.size(), 'y'), 4);
    // Crossing the limit raises one event per direction and empties that buffer.
    EXPECT_EQ(Events(*m), (std::vector<Ev>{
                              {"parse", "error", "Request buffer exceeded 4096 bytes", 3},
                              {"parse", "error", "Response buffer exceeded 4096 bytes", 4},
                          }));
    // Emptied: the next request parses on its own.
    m->Sent(m == &at ? std::string("AT\r\n") : TempRequest(1), 5);
    // Only this request is counted, showing that the overflowed request buffer was cleared.
    EXPECT_EQ(m->state().Requests, 1u);
  }
}

}  // namespace
}  // namespace tw::core
