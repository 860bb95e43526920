// The loopback transport: every write is echoed back as received bytes.
#pragma once

#include <mutex>

#include "core/transport.h"

namespace tw::core {

class Loopback : public Transport {
 public:
  explicit Loopback(RxCallback rx) : rx_(std::move(rx)) {}
  // Echoes synchronously, under the loopback's own lock, so the echo's RX record comes before
  // the TX record of the same write.
  WriteOutcome Write(std::string_view bytes) override;
  Status Close() override;

 private:
  std::mutex mu_;
  bool closed_ = false;
  RxCallback rx_;
};

}  // namespace tw::core
