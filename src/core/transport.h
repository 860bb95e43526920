// The byte link behind a connected session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::core {

struct Config;

struct WriteOutcome {
  int64_t count = 0;  // bytes the link reports written; may be bogus, the writer checks it
  Status status;
};

// Receives bytes from a transport; the bytes are copied before the call returns.
using RxCallback = std::function<void(std::string_view)>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Called by one writer at a time.
  virtual WriteOutcome Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;

  // Optional capabilities.
  // A blocking read (serial ports): waits up to the read timeout and returns 0 bytes when
  // nothing came. Only transports for which HasBlockingRead() is true implement it.
  virtual bool HasBlockingRead() const { return false; }
  virtual Result<size_t> Read(char* buf, size_t cap) { return Error("read not supported"); }
  // The configuration actually used (BLE).
  virtual std::optional<Config> ResolvedConfig() const;
  // Called after every write that returned no error, once the TX record exists
  // (simulated devices).
  virtual bool HasAfterWrite() const { return false; }
  virtual void AfterWrite() {}
};

}  // namespace tw::core
