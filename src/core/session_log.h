// A session's retained TX/RX log, bounded at 2000 records or 2 MiB of payload with the drops
// counted. A record keeps the bytes as they came; its text views (hex, UTF-8, GBK, ASCII) and
// time text are built only when a snapshot, selection or export asks for them (RenderRecords),
// from the decoders' carry-over the record started with, so they are exactly what decoding
// every piece as it came would give. Not thread-safe: the owning session's mu guards it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/log_types.h"

namespace tw::core {

inline constexpr size_t kMaxRecordPayload = 4096;
inline constexpr size_t kMaxRetainedRecords = 2000;
inline constexpr size_t kMaxRetainedBytes = 2 * 1024 * 1024;

// The text decoders' state at the start of a piece: the bytes of a UTF-8 character cut off at
// the end of the piece before it (at most 3) and a cut GBK lead byte (at most 1).
struct ViewCarry {
  uint8_t utf_len = 0;
  uint8_t gbk_len = 0;
  char utf[3] = {};
  char gbk = 0;
};

// One retained record as it was recorded.
struct StoredRecord {
  uint64_t Sequence = 0;
  uint64_t Generation = 0;
  int64_t TimeNs = 0;  // system clock, nanoseconds since the epoch
  bool Rx = false;
  ViewCarry Carry;
  std::string Bytes;
};

// The records as the front end reads them: time text, direction and the four views. Call with
// no lock held: this is where the decoding happens.
void RenderRecords(const std::vector<StoredRecord>& in, std::vector<Record>& out);
std::vector<Record> RenderRecords(const std::vector<StoredRecord>& in);

// Writes the records as one JSON array, byte for byte what WriteJson(w, RenderRecords(in))
// writes, without building them: each view is decoded into scratch space reused from record to
// record and goes straight into w. This is how large snapshots reach the front end: the
// rendered records of a full 2 MiB log are about 13 MB of separate strings, and fresh memory
// is what such a snapshot spends most of its time on.
void WriteRecordsJson(JsonWriter& w, const std::vector<StoredRecord>& in);
// At least the number of bytes WriteRecordsJson adds to a compact writer, to reserve once.
size_t RecordsJsonBound(const std::vector<StoredRecord>& in);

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

  // Records with sequence > after, in order (raw: render them after releasing the lock).
  void CopyAfter(uint64_t after, std::vector<StoredRecord>& out) const;
  void CopyAll(std::vector<StoredRecord>& out) const { CopyAfter(0, out); }
  // Number of retained records matching the keys (each key at most once).
  size_t CountMatching(const std::vector<LogRecordKey>& keys) const;
  std::vector<StoredRecord> Select(const std::vector<LogRecordKey>& keys) const;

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
    std::string utf;  // at most 3 bytes
    std::string gbk;  // at most 1 byte
  };
  void Retain();

  std::deque<StoredRecord> records_;
  size_t record_bytes_ = 0;
  uint64_t sequence_ = 0;
  uint64_t revision_ = 1;
  uint64_t dropped_ = 0;
  uint64_t rx_ = 0;
  uint64_t tx_ = 0;
  Carry rx_carry_, tx_carry_;
};

}  // namespace tw::core
