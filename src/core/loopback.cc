/*
 * Write passes the bytes straight to the RX callback while holding mu_; after Close every write
 * fails with nothing written.
 */
#include "core/loopback.h"

namespace tw::core {

WriteOutcome Loopback::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return {0, Error("io: read/write on closed pipe")};
  rx_(bytes);
  return {static_cast<int64_t>(bytes.size()), {}};
}

Status Loopback::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  return {};
}

}  // namespace tw::core
