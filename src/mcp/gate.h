// A counting semaphore that is only ever taken without waiting: tool calls past its slots are
// refused at once instead of queueing.
#pragma once

#include <mutex>

namespace tw::mcp {

class Gate {
 public:
  explicit Gate(int slots) : free_(slots) {}
  bool TryAcquire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ <= 0) return false;
    free_--;
    return true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    free_++;
  }

 private:
  std::mutex mu_;
  int free_;
};

}  // namespace tw::mcp
