// Points where the protocol observer, protocol loops, the legacy binding and the demo monitor
// attach to a session. Each is absent until its feature is used; the session core calls them at
// the fixed points of recording, connecting, failing, disconnecting and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::core {

// The passive protocol observer attached to a session (core/passive_observer.h) and the
// protocol loop occupying its job slot (core/protocol_loop.h).
class PassiveProtocol;
struct ProtocolLoop;

// The retired ZOLVA binding's engine.
class LegacyHook {
 public:
  virtual ~LegacyHook() = default;
  virtual void Feed(bool tx, std::string_view bytes) = 0;
  virtual void NewGeneration(uint64_t generation) = 0;
  virtual void Failed(const std::string& error) = 0;
  virtual void Disconnected(uint64_t generation) = 0;
  virtual void PriorRequestsUnknown() = 0;
};

// The demo monitor of a simulated-device session.
class DemoHook {
 public:
  virtual ~DemoHook() = default;
  // Recording, with mu held: one TX or RX record piece with its log sequence.
  virtual void Sent(std::string_view bytes, uint64_t sequence) = 0;
  virtual void Received(std::string_view bytes, uint64_t sequence) = 0;
};

}  // namespace tw::core
