// A live observer driven the way the session's observer task drives it: one generation,
// record identifiers counted up across both directions.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/incremental.h"
#include "replay_helpers.h"

namespace tw::protocol::testing {

class Live {
 public:
  explicit Live(std::shared_ptr<const Compiled> c) {
    auto made = NewIncremental(std::move(c), kGeneration);
    EXPECT_TRUE(made.ok());
    inc = std::move(*made);
  }

  Status Tx(int64_t at, std::string_view bytes) {
    return inc->Feed(token, at, kGeneration, ++record, true, bytes);
  }
  Status Rx(int64_t at, std::string_view bytes) {
    return inc->Feed(token, at, kGeneration, ++record, false, bytes);
  }
  Status Begin(int64_t at) { return inc->BeginWrite(token, at, kGeneration, record); }
  Status End(int64_t at, bool complete) { return inc->EndWrite(token, at, kGeneration, complete); }
  // One host write of a whole frame, as the session reports it.
  void Write(int64_t at, std::string_view bytes, bool complete = true) {
    ASSERT_TRUE(Begin(at).ok());
    ASSERT_TRUE(Tx(at, bytes).ok());
    ASSERT_TRUE(End(at, complete).ok());
  }
  Report Snap() const { return inc->Snapshot(); }

  static constexpr uint64_t kGeneration = 3;
  CancelToken token;
  uint64_t record = 0;
  std::unique_ptr<Incremental> inc;
};

// The binary test package with another sequence rule.
inline std::shared_ptr<const Compiled> BinaryWithSequence(int min, int max, const char* reuse) {
  return MustCompileText(Mutated(kBinaryPackage, [&](boost::json::object& p) {
    auto& s = p["sequence"].as_object();
    s["min"] = min;
    s["max"] = max;
    s["reuse"] = reuse;
  }));
}

}  // namespace tw::protocol::testing
