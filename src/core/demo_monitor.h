// The demo monitor of a simulated-device session: watches both directions as they are
// recorded, pairs requests with responses by sequence, enforces the 400 ms deadline, turns
// temperature answers into samples and protocol problems into events. Not thread-safe: the
// session's mu guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "core/demo_clock.h"
#include "core/session_hooks.h"
#include "core/sim_device.h"

namespace tw::core {

struct DemoSample {
  uint64_t Sequence = 0;  // number of the request the sample answers
  std::string Time;       // local RFC 3339
  double Value = 0;       // °C
  std::string Unit;
  uint64_t RecordSequence = 0;  // RX record in which the response completed
};

constexpr auto JsonFields(const DemoSample*) {
  return std::make_tuple(Field("sequence", &DemoSample::Sequence), Field("time", &DemoSample::Time),
                         Field("value", &DemoSample::Value), Field("unit", &DemoSample::Unit),
                         Field("recordSequence", &DemoSample::RecordSequence));
}

struct DemoEvent {
  std::string Kind;
  std::string Severity;  // "error" or "warning"
  std::string Message;
  uint64_t RecordSequence = 0;
};

constexpr auto JsonFields(const DemoEvent*) {
  return std::make_tuple(Field("kind", &DemoEvent::Kind), Field("severity", &DemoEvent::Severity),
                         Field("message", &DemoEvent::Message),
                         Field("recordSequence", &DemoEvent::RecordSequence));
}

struct DemoState {
  double ThresholdC = 0;
  std::vector<DemoSample> Samples;  // newest last
  std::vector<DemoEvent> Events;    // newest last
  // Binary device: the SEQ byte of the next TEMP request; AT device: the number of the last
  // request modulo 256.
  uint8_t NextSequence = 0;
  uint64_t Requests = 0;
  uint64_t Responses = 0;
  uint64_t CRCErrors = 0;
  uint64_t Timeouts = 0;
  DemoFault Fault;
};

constexpr auto JsonFields(const DemoState*) {
  using S = DemoState;
  return std::make_tuple(Field("thresholdC", &S::ThresholdC), Field("samples", &S::Samples),
                         Field("events", &S::Events), Field("nextSequence", &S::NextSequence),
                         Field("requests", &S::Requests), Field("responses", &S::Responses),
                         Field("crcErrors", &S::CRCErrors), Field("timeouts", &S::Timeouts),
                         Field("fault", &S::Fault));
}

inline constexpr size_t kDemoMaxSamples = 300;
inline constexpr size_t kDemoMaxEvents = 100;
inline constexpr auto kDemoDeadline = std::chrono::milliseconds(400);
inline constexpr double kDemoThresholdC = 60.0;

class DemoMonitor : public DemoHook {
 public:
  // kind is "sim-at" or "sim-binary".
  DemoMonitor(std::string kind, std::shared_ptr<DemoClock> clock);

  void Sent(std::string_view bytes, uint64_t sequence) override;
  void Received(std::string_view bytes, uint64_t sequence) override;
  // Times out every pending request whose deadline is not after now.
  void Expire(Clock::time_point now);

  const DemoState& state() const { return state_; }
  void SetFault(const DemoFault& fault) { state_.Fault = fault; }
  bool Pending(uint64_t key) const { return pending_.count(key) > 0; }
  const std::string& kind() const { return kind_; }
  const std::shared_ptr<DemoClock>& clock() const { return clock_; }

 private:
  struct PendingRequest {
    uint64_t key = 0;
    uint64_t number = 0;
    Clock::time_point deadline;
    uint64_t record = 0;
    std::string command;
  };
  struct Matched {
    bool ok = false;
    uint64_t number = 0;
    std::string command;
  };

  void event(std::string kind, std::string severity, std::string message, uint64_t record);
  void sample(uint64_t number, uint64_t record, double value);
  Matched match(uint64_t key, uint64_t record);
  void receivedAt(uint64_t record);
  void receivedBinary(uint64_t record);

  const std::string kind_;
  const std::shared_ptr<DemoClock> clock_;
  DemoState state_;
  std::string rxbuf_, txbuf_;
  std::map<uint64_t, PendingRequest> pending_;
};

}  // namespace tw::core
