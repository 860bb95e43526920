// The two simulated devices: an AT text temperature device ("sim-at") and a binary framed
// one ("sim-binary"). Each is a transport that answers through the session's receive callback
// after a short delay, and can be told to misbehave.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "core/demo_clock.h"
#include "core/transport.h"

namespace tw::core {

// The fault setting. A decoded argument keeps zero values for absent keys, so the device's
// starting setting is DefaultDemoFault(), not the zero value.
struct DemoFault {
  std::string Mode;    // "none", "crc", "delay", "spike" or "drop"
  int64_t Every = 0;   // the fault hits every request whose number is a multiple of this
  bool Split = false;  // deliver every response in small pieces

  bool operator==(const DemoFault&) const = default;
};

constexpr auto JsonFields(const DemoFault*) {
  return std::make_tuple(Field("mode", &DemoFault::Mode), Field("every", &DemoFault::Every),
                         Field("split", &DemoFault::Split));
}

inline DemoFault DefaultDemoFault() { return DemoFault{"none", 3, false}; }

inline constexpr auto kSimReplyDelay = std::chrono::milliseconds(5);
inline constexpr auto kSimFaultDelay = std::chrono::milliseconds(800);

class SimDevice : public Transport {
 public:
  // kind is "sim-at" or "sim-binary"; token is the connection's, rx the session's receive
  // callback.
  SimDevice(std::string kind, CancelToken token, RxCallback rx,
            std::shared_ptr<DemoClock> clock = SystemDemoClock());
  ~SimDevice() override;
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Parses requests and prepares their responses; never calls the receive callback.
  WriteOutcome Write(std::string_view bytes) override;
  Status Close() override;
  bool HasAfterWrite() const override { return true; }
  // Schedules the prepared responses; the write path calls it once the TX record exists.
  void AfterWrite() override;

  // Applies from the next request on.
  void SetFault(const DemoFault& fault);
  const std::string& kind() const { return kind_; }
  const std::shared_ptr<DemoClock>& clock() const { return clock_; }
  // Requests accepted so far.
  uint64_t counter();

 private:
  struct Response {
    std::string data;
    Clock::time_point due;  // the write's time plus the response's delay
    bool split = false;
  };
  // Also held, weakly, by the connection token's cancel callback, which may run after the
  // device is gone.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    uint64_t counter = 0;
    std::string buf;
    std::vector<Response> queued;
    // Scheduled deliveries by due time, then by order of scheduling.
    std::map<std::pair<Clock::time_point, uint64_t>, Response> scheduled;
    uint64_t scheduledSeq = 0;
    DemoFault fault = DefaultDemoFault();
  };

  void prepare(std::string_view request, uint8_t seq, Clock::time_point now);  // mu held
  void deliverLoop();
  void deliver(const Response& r);

  const std::string kind_;
  const CancelToken token_;
  const RxCallback rx_;
  const std::shared_ptr<DemoClock> clock_;
  const std::shared_ptr<Shared> sh_;
  uint64_t cancelCallback_ = 0;
  std::thread worker_;
};

// The "simulated" transport factory: a new device of the configuration's kind.
Result<std::unique_ptr<Transport>> OpenSimulated(const std::string& kind, const CancelToken& token,
                                                 RxCallback rx, std::shared_ptr<DemoClock> clock);

}  // namespace tw::core
