// Points where the protocol observer, protocol loops, the legacy binding and the demo monitor
// attach to a session. Each is absent until its feature is used; the session core calls them at
// the fixed points of recording, connecting, failing, disconnecting and writing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::core {

// The passive protocol observer attached to a session.
class PassiveHook {
 public:
  virtual ~PassiveHook() = default;
  // Recording: one record piece, in wire order. Never blocks.
  virtual void Feed(uint64_t sequence, bool tx, std::string_view bytes) = 0;
  // The connection changed or failed: the observer stops.
  virtual void Halt() = 0;
  // A write begins after the record with this sequence.
  virtual void WriteBegins(uint64_t sequence) = 0;
  // The write ended; complete as the write path defines it.
  virtual void WriteEnded(bool complete) = 0;
  // Blocks until the observer's worker has finished (called with no session lock held).
  virtual void WaitWorker() = 0;
  // Observer instance identity, compared by protocol commands.
  virtual std::string InstanceID() const = 0;
};

// A protocol loop occupying the session's job slot.
class ProtocolLoopHook {
 public:
  virtual ~ProtocolLoopHook() = default;
  // Status "running" or "stopping".
  virtual bool Active() const = 0;
  virtual void Cancel(const std::string& reason) = 0;
  virtual void SetWriteInFlight(bool in_flight) = 0;
  // False when the loop was cancelled or superseded.
  virtual bool Live() const = 0;
};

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
