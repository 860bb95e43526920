/*
 * A single program-wide lock that waits on a condition variable and can be abandoned through a
 * cancel token. A successful acquire returns a release function that frees the gate once.
 */
#include "core/ble_gate.h"

#include <atomic>
#include <memory>

namespace tw::core {

Result<OperationGate::Release> OperationGate::acquire(const CancelToken& token) {
  // Cancellation must wake the wait below.
  uint64_t id = token.OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !held_ || token.Cancelled(); });
  if (token.Cancelled()) {
    lk.unlock();
    token.RemoveCallback(id);
    return Wrap("waiting for previous BLE operation", token.Err().error());
  }
  held_ = true;
  lk.unlock();
  token.RemoveCallback(id);
  // The flag is shared by every copy of the release function, so only the first call frees the
  // gate.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, once] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
    cv_.notify_all();
  });
}

Result<OperationGate::Release> OperationGate::waitContext(const CancelToken& token) {
  CancelSource limited = WithTimeout(token, waitLimit_);
  auto r = acquire(limited.token);
  limited.cancel();
  return r;
}

bool OperationGate::held() {
  std::lock_guard<std::mutex> lk(mu_);
  return held_;
}

}  // namespace tw::core
