/*
 * Sent and Received take the bytes of each TX and RX record and keep incomplete lines or frames in
 * a per-direction buffer until they complete. Sent registers each complete request in pending_
 * with a deadline 400 ms past the clock's current time. Received first expires overdue requests,
 * then pairs each response with its request by key through match, which counts the response and
 * drops the entry. Temperature values become samples; parse, CRC, sequence, timeout and threshold
 * problems become events. Both lists are trimmed from the front to their caps, and callers read
 * everything through state().
 */
#include "core/demo_monitor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include "base/time_format.h"
#include "core/sim_frame.h"

namespace tw::core {
namespace {

// Succeeds only when decimal digits fill the whole text: "", "12x", "-1" and values above
// UINT64_MAX all fail, because from_chars takes no sign for unsigned types and reports overflow as
// an error.
bool ParseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A whole-text floating-point number; a leading '+' is accepted as strtod would.
bool ParseFloat(std::string_view s, double& out) {
  // from_chars rejects a leading '+', so one is stripped when something other than a sign follows;
  // "+-5", "++5" and a lone "+" keep it and then fail.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

DemoMonitor::DemoMonitor(std::string kind, std::shared_ptr<DemoClock> clock)
    : kind_(std::move(kind)), clock_(std::move(clock)) {
  // The threshold starts at 60 °C, and the fault changes only through SetFault.
  state_.ThresholdC = kDemoThresholdC;
  state_.Fault = DefaultDemoFault();
}

void DemoMonitor::event(std::string kind, std::string severity, std::string message,
                        uint64_t record) {
  // Events holds at most kDemoMaxEvents: the push that makes 101 erases the oldest one, so the
  // list stays newest last.
  state_.Events.push_back({std::move(kind), std::move(severity), std::move(message), record});
  if (state_.Events.size() > kDemoMaxEvents)
    state_.Events.erase(state_.Events.begin(),
                        state_.Events.begin() + (state_.Events.size() - kDemoMaxEvents));
}

void DemoMonitor::sample(uint64_t number, uint64_t record, double value) {
  // Samples are stamped with local wall-clock time, not with the demo clock, so a manual clock in
  // tests does not move these timestamps.
  state_.Samples.push_back({number, NowRfc3339Local(), value, "°C", record});
  if (state_.Samples.size() > kDemoMaxSamples)
    state_.Samples.erase(state_.Samples.begin(),
                         state_.Samples.begin() + (state_.Samples.size() - kDemoMaxSamples));
  // Strictly greater: a reading of exactly 60.0 raises no warning. The sample is stored either
  // way.
  if (value > state_.ThresholdC) {
    char buf[96];
    // snprintf cuts a message that does not fit in the 96-byte buffer instead of overrunning it.
    std::snprintf(buf, sizeof buf, "Temperature %.1f°C exceeds %.1f°C threshold", value,
                  state_.ThresholdC);
    event("threshold", "warning", buf, record);
  }
}

// The key is the AT request number or the binary SEQ byte. A response with no pending entry (never
// sent, already answered, or already expired) gives a "late" warning and ok=false, and Responses
// is not counted.
DemoMonitor::Matched DemoMonitor::match(uint64_t key, uint64_t record) {
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    event("late", "warning",
          "Unmatched or late response sequence " + std::to_string(key) + " rejected", record);
    return {};
  }
  Matched m{true, it->second.number, std::move(it->second.command)};
  pending_.erase(it);
  state_.Responses++;
  return m;
}

// Due requests are collected first and reported in order of request number, not key order. Binary
// keys are SEQ bytes that wrap: SEQ 255 as request 10 and SEQ 0 as request 11 sit in the map as 0
// then 255, yet the events come out 10 then 11. A deadline equal to now counts as due.
void DemoMonitor::Expire(Clock::time_point now) {
  std::vector<PendingRequest> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline <= now) {
      due.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  for (const auto& p : due) {
    state_.Timeouts++;
    event("timeout", "error", "Request " + std::to_string(p.number) + " timed out after 400ms",
          p.record);
  }
}

// On overflow the whole buffer is dropped, including complete data not yet taken, and no request
// from it is registered.
void DemoMonitor::Sent(std::string_view bytes, uint64_t record) {
  txbuf_.append(bytes);
  if (txbuf_.size() > kSimBufferLimit) {
    txbuf_.clear();
    event("parse", "error", "Request buffer exceeded 4096 bytes", record);
    return;
  }
  // All requests that complete within one record share this single deadline.
  const Clock::time_point deadline = clock_->Now() + kDemoDeadline;
  if (kind_ == "sim-at") {
    // AT: each nonempty line is one request. Key and number are both the running Requests count,
    // starting at 1, and NextSequence is that count mod 256 (257 gives 1).
    TakeLines(txbuf_, [&](std::string_view line) {
      if (line.empty()) return;
      const uint64_t r = ++state_.Requests;
      pending_[r] = PendingRequest{r, r, deadline, record, std::string(line)};
      state_.NextSequence = static_cast<uint8_t>(r % 256);
    });
    return;
  }
  // Binary: only valid TEMP requests (command 0x01, no payload) are tracked. A reused SEQ still
  // raises Requests but keeps the older entry, and NextSequence wraps as a byte, so SEQ 255 gives
  // 0.
  TakeBinaryFrames(txbuf_, [&](const BinaryFrame& f) {
    if (!f.crcValid()) {
      event("request-crc", "error", "Outgoing frame CRC invalid", record);
    } else if (f.cmd() != 0x01 || f.len() != 0) {
      event("request-command", "error", "Unsupported outgoing frame", record);
    } else {
      state_.Requests++;
      if (pending_.count(f.seq())) {
        event("sequence", "error", "Outgoing sequence reused while pending", record);
      } else {
        pending_[f.seq()] = PendingRequest{f.seq(), state_.Requests, deadline, record, "TEMP"};
        state_.NextSequence = static_cast<uint8_t>(f.seq() + 1);
      }
    }
  });
}

void DemoMonitor::Received(std::string_view bytes, uint64_t record) {
  // Expiring before parsing means a response that arrives after its deadline finds its request
  // gone and is reported as late, not as answered.
  Expire(clock_->Now());
  rxbuf_.append(bytes);
  if (rxbuf_.size() > kSimBufferLimit) {
    rxbuf_.clear();
    event("parse", "error", "Response buffer exceeded 4096 bytes", record);
    return;
  }
  if (kind_ == "sim-at") {
    receivedAt(record);
  } else {
    receivedBinary(record);
  }
}

// A response runs through the first "OK\r\n" or "ERROR\r\n" in the buffer, and the loop repeats
// until no terminator is left. Any trailing partial response stays in rxbuf_ for the next record.
void DemoMonitor::receivedAt(uint64_t record) {
  for (;;) {
    size_t ok = rxbuf_.find("OK\r\n");
    size_t err = rxbuf_.find("ERROR\r\n");
    size_t end;
    if (ok == std::string::npos && err == std::string::npos) return;
    // Whichever terminator comes first wins. For "+SEQ:3\r\nERROR\r\nOK\r\n", err is 8 and ok is
    // 15, so end is 15 and the response is "+SEQ:3\r\nERROR\r\n"; "OK\r\n" stays buffered.
    if (err == std::string::npos || (ok != std::string::npos && ok < err)) {
      end = ok + 4;
    } else {
      end = err + 7;
    }
    std::string response = rxbuf_.substr(0, end);
    rxbuf_.erase(0, end);

    // Every response ends with its CR LF terminator, so nothing is left after the last line.
    std::vector<std::string_view> lines;
    // The last piece is the terminator line itself, and pos lands exactly on the end. The views
    // point into response, which lives for the whole iteration.
    for (size_t pos = 0; pos < response.size();) {
      size_t nl = response.find("\r\n", pos);
      if (nl == std::string::npos) nl = response.size();
      lines.push_back(std::string_view(response).substr(pos, nl - pos));
      pos = nl + 2;
    }
    std::string_view first = lines.empty() ? std::string_view() : lines[0];
    // Without a "+SEQ:" first line no request can be identified, so the response is dropped and
    // its request stays pending until Expire reports it.
    if (first.substr(0, 5) != "+SEQ:") {
      event("parse", "error", "Malformed AT response sequence", record);
      continue;
    }
    uint64_t number = 0;
    if (!ParseUnsigned(first.substr(5), number)) {
      event("parse", "error", "Invalid AT response sequence", record);
      continue;
    }
    // Matching comes before the ERROR check, so an ERROR answer still counts as a response and
    // clears its request.
    Matched m = match(number, record);
    if (!m.ok) continue;
    // ERROR can only be present here as the terminator, because an earlier ERROR would have ended
    // the response sooner.
    if (response.find("ERROR\r\n") != std::string::npos) {
      event("device", "error", "AT command returned ERROR", record);
      continue;
    }
    // Only answers to exactly "AT+TEMP?" yield samples; answers to other matched commands are
    // accepted without one.
    if (m.command != "AT+TEMP?") continue;
    bool any = false;
    for (auto line : lines) {
      // Each valid "+TEMP:" line adds its own sample, so one response can add several samples with
      // the same request number. NaN is skipped, as is any value outside -273.15..1000, which also
      // excludes the infinities that from_chars accepts.
      if (line.substr(0, 6) != "+TEMP:") continue;
      double v;
      if (!ParseFloat(line.substr(6), v) || std::isnan(v) || v < -273.15 || v > 1000) continue;
      sample(m.number, record, v);
      any = true;
    }
    // The error is raised only when no line gave a usable value.
    if (!any) event("parse", "error", "Missing or invalid AT temperature", record);
  }
}

void DemoMonitor::receivedBinary(uint64_t record) {
  TakeBinaryFrames(rxbuf_, [&](const BinaryFrame& f) {
    if (!f.crcValid()) {
      // A frame with a bad CRC is never matched, so its request stays pending until it expires.
      state_.CRCErrors++;
      event("crc", "error", "Response CRC16 mismatch; sample rejected", record);
    } else if (f.cmd() != 0x81 || f.len() != 2) {
      event("parse", "error", "Unsupported response command/length", record);
    } else {
      Matched m = match(f.seq(), record);
      if (!m.ok) return;
      std::string_view p = f.payload();
      // The payload is a little-endian signed 16-bit value in tenths of a degree: bytes 0x2C 0x01
      // give 300, which is 30.0 °C, and 0xFF 0xFF give -1, which is -0.1 °C.
      auto raw = static_cast<int16_t>(
          static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)));
      sample(m.number, record, raw / 10.0);
    }
  });
}

}  // namespace tw::core
