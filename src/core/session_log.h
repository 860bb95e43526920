// A session's retained TX/RX log: records with their text views, bounded at 2000 records or
// 2 MiB of payload with the drops counted. Not thread-safe: the owning session's mu guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/log_types.h"

namespace tw::core {

inline constexpr size_t kMaxRecordPayload = 4096;
inline constexpr size_t kMaxRetainedRecords = 2000;
inline constexpr size_t kMaxRetainedBytes = 2 * 1024 * 1024;

class SessionLog {
 public:
  // Called for every record piece after its sequence is assigned and before it is retained.
  using Observer = std::function<void(uint64_t sequence, bool rx, std::string_view piece)>;

  // Records bytes in direction "rx" or "tx", split into pieces of at most 4096 bytes.
  void Append(std::string_view direction, std::string_view bytes, uint64_t generation,
              const Observer& observe = {});

  // Empties the log (the revision grows); the sequence and counters stay.
  Status Clear();
  // Drops the selected records (validated by the caller); the revision grows.
  Status Delete(const std::vector<LogRecordKey>& keys);
  void ResetCounters() { rx_ = tx_ = 0; }
  // Forgets the carry-over of cut characters in both directions.
  void ResetCarryOver();

  // Records with sequence > after, in order.
  void CopyAfter(uint64_t after, std::vector<Record>& out) const;
  void CopyAll(std::vector<Record>& out) const { CopyAfter(0, out); }
  // Number of retained records matching the keys (each key at most once).
  size_t CountMatching(const std::vector<LogRecordKey>& keys) const;
  std::vector<Record> Select(const std::vector<LogRecordKey>& keys) const;

  uint64_t sequence() const { return sequence_; }
  uint64_t revision() const { return revision_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t rx() const { return rx_; }
  uint64_t tx() const { return tx_; }
  size_t record_bytes() const { return record_bytes_; }
  size_t size() const { return records_.size(); }
  uint64_t OldestSequence() const {
    return records_.empty() ? sequence_ + 1 : records_.front().Sequence;
  }

  // For tests: lets a test start near the revision limit.
  void set_revision_for_test(uint64_t r) { revision_ = r; }

 private:
  struct Carry {
    std::string utf;
    std::string gbk;
  };
  Carry& CarryFor(std::string_view direction) { return direction == "rx" ? rx_carry_ : tx_carry_; }
  void Retain();

  std::deque<Record> records_;
  size_t record_bytes_ = 0;
  uint64_t sequence_ = 0;
  uint64_t revision_ = 1;
  uint64_t dropped_ = 0;
  uint64_t rx_ = 0;
  uint64_t tx_ = 0;
  Carry rx_carry_, tx_carry_;
};

}  // namespace tw::core
