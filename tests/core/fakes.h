// Test doubles for the session core's platform transports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/transport.h"

namespace tw::core::testing {

// A transport whose write result the test chooses; it remembers what was written.
struct FakeLink : Transport {
  std::mutex mu;
  std::vector<std::string> writes;
  int64_t forcedCount = -2;  // -2: report the true length
  Status forcedError;
  bool closed = false;
  std::atomic<int> afterWrites{0};
  bool afterWriteCapable = false;

  WriteOutcome Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lk(mu);
    writes.emplace_back(bytes);
    int64_t n = forcedCount == -2 ? static_cast<int64_t>(bytes.size()) : forcedCount;
    return {n, forcedError};
  }
  Status Close() override {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    return {};
  }
  bool HasAfterWrite() const override { return afterWriteCapable; }
  void AfterWrite() override { afterWrites++; }
};

// A factory whose serial kind hands out a prepared FakeLink, or blocks until released.
struct FakeFactory {
  std::shared_ptr<FakeLink> next = std::make_shared<FakeLink>();
  Status openError;
  // When set, the serial open waits until `release` is called.
  bool block = false;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool entered = false;

  void release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  void waitEntered() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered; });
  }

  TransportFactory make() {
    TransportFactory f = DefaultTransports();
    f.serial = [this](const Config&) -> Result<std::unique_ptr<Transport>> {
      if (block) {
        std::unique_lock<std::mutex> lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
      }
      if (!openError.ok()) return openError.error();
      // Hand out a wrapper so the test keeps access to the link.
      struct Shared : Transport {
        std::shared_ptr<FakeLink> link;
        WriteOutcome Write(std::string_view b) override { return link->Write(b); }
        Status Close() override { return link->Close(); }
        bool HasAfterWrite() const override { return link->HasAfterWrite(); }
        void AfterWrite() override { link->AfterWrite(); }
      };
      auto t = std::make_unique<Shared>();
      t->link = next;
      return std::unique_ptr<Transport>(std::move(t));
    };
    f.ports = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
    return f;
  }
};

}  // namespace tw::core::testing
