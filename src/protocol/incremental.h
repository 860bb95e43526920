// The live observer: one runner in live mode for one connection generation of one session.
// The session's observer task feeds it every TX and RX record in wire order, marks host
// writes with BeginWrite/EndWrite (the write-correlation window), lets time pass with Advance
// and reports lost input with Gap. User-interface readers take Snapshot copies; the command
// feature asks Command for frames whose sequence cannot collide with anything observed,
// pending or already prepared. Every call is serialised under the instance's own lock; the
// instance performs no I/O and starts no thread. Retention keeps the report bounded so an
// observer can run indefinitely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "protocol/compiled.h"
#include "protocol/diagnostic.h"
#include "protocol/report.h"

namespace tw::protocol {

class Runner;

// Retention of a live report.
inline constexpr size_t kRetainedResults = 200;
inline constexpr size_t kRetainedMeasurements = 300;
inline constexpr size_t kRetainedDiagnostics = 100;
inline constexpr int64_t kRetainedBytes = 524288;
// The largest record one Feed accepts.
inline constexpr size_t kMaxLiveRecordBytes = 4096;
// The latest accepted observation time: the largest signed 64-bit value minus the longest
// request timeout, so a deadline never overflows.
inline constexpr int64_t kMaxObservationTime = INT64_MAX - 60000;

// What Command produced. On error the frame is empty; sequence is the one concerned when the
// error or the diagnostics belong to a chosen or requested sequence. Encoder diagnostics come
// back with no frame and no error.
struct CommandFrame {
  std::string frame;
  int64_t sequence = 0;
  std::vector<Diagnostic> diagnostics;
  Status error;
};

// Checks, under the instance lock, that the frame about to be reserved is the one the user
// previewed. Must not call back into the same Incremental.
using CommandValidator = std::function<Status(std::string_view frame, int64_t sequence)>;

class Incremental;

// One observer for one connection generation. Fails with "compiled package and nonzero
// generation required" when compiled is null or generation is 0.
tw::Result<std::unique_ptr<Incremental>> NewIncremental(std::shared_ptr<const Compiled> compiled,
                                                        uint64_t generation);

class Incremental {
 public:
  ~Incremental();
  Incremental(const Incremental&) = delete;
  Incremental& operator=(const Incremental&) = delete;

  // One observed record (at most 4096 bytes; record identifiers strictly increase across both
  // directions; times never decrease). Errors: "stale generation", "byte event exceeds4096
  // bytes or record ID is not increasing", "observer stopped; explicit reset required",
  // "backwards or overflowing observation time", the token's error, "observation
  // budget/state failure" (the runner stopped during the call).
  Status Feed(const CancelToken& token, int64_t at, uint64_t generation, uint64_t record, bool tx,
              std::string_view bytes);
  // Lets time pass: expires requests whose deadline is at or before at. A runner stop during
  // the call shows in Observing and the report, not in the returned status.
  Status Advance(const CancelToken& token, int64_t at);
  // Lost input, an error of another call, or the end of observation: every pending request
  // becomes "unknown", an "OBSERVATION_GAP" warning carries the reason, and the instance is
  // paused for good. Works on a stopped instance too.
  void Gap(int64_t at, std::string_view reason);

  // The write-correlation window around one host write: BeginWrite just before the bytes are
  // written (frontier: the last record identifier assigned before the write), Feed of the
  // written TX record(s), then EndWrite with complete true only when every byte was written
  // without error. Errors: "stale write generation/frontier", "write observation already
  // active", "stale write generation", "no active write observation", the per-call errors of
  // Feed, "write observation budget/state failure".
  Status BeginWrite(const CancelToken& token, int64_t at, uint64_t generation, uint64_t frontier);
  Status EndWrite(const CancelToken& token, int64_t at, uint64_t generation, bool complete);

  // An independent copy of the report; its "usage" holds the accumulated figures, with
  // "outputBytes" the retained evidence estimate.
  Report Snapshot() const;
  // Not stopped and status "observing": accepting input and command preparation.
  bool Observing() const;

  // The frame of a declared command with a sequence that is neither pending, prepared, nor
  // (unless the package allows reuse after completion) observed before. automatic picks the
  // next available sequence from the automatic cursor; otherwise sequence is used as given.
  // prepare false is a preview: nothing is reserved and the validator is not called, so
  // repeated previews offer the same automatic sequence. prepare true calls the validator (if
  // any) with the frame and sequence, then reserves the sequence until a TX request frame
  // with it is observed or the instance is replaced, and moves the automatic cursor past it.
  // Errors: "observer is paused or failed; explicitly reset before preview/preparation",
  // "partial observed TX frame; finish or reset before preparing", "sequence range
  // exhausted; abandon-prepared values remain reserved until reset; never policy does not
  // wrap", "manual sequence outside range or already observed/pending/prepared", the
  // validator's error. A failed Command changes nothing.
  CommandFrame Command(std::string_view command, bool automatic, int64_t sequence,
                       const std::map<std::string, int64_t>& args, bool prepare,
                       const CommandValidator& validator = nullptr);

  uint64_t generation() const { return generation_; }
  const std::shared_ptr<const Compiled>& compiled() const { return compiled_; }

 private:
  friend tw::Result<std::unique_ptr<Incremental>> NewIncremental(
      std::shared_ptr<const Compiled> compiled, uint64_t generation);
  Incremental(std::shared_ptr<const Compiled> compiled, uint64_t generation);

  Status begin(const CancelToken& token, int64_t at);
  void finish();
  void compact();
  // Removes what retention evicted from the runner's report.
  void purge();
  // The report as retention leaves it: evicted entries left out.
  Report view() const;
  // Abandons an installed window older than 1000 ms at time at.
  void expireWrite(int64_t at);
  // Drops prepared sequences a TX request frame has been observed with since they were
  // prepared.
  void releasePrepared();
  bool available(int64_t sequence) const;

  const std::shared_ptr<const Compiled> compiled_;
  const uint64_t generation_;

  // Sequence to the TX version count it had when a frame was prepared for it.
  std::map<int64_t, int64_t> prepared_;
  int64_t nextSequence_ = 0;
  mutable std::mutex mu_;
  std::unique_ptr<Runner> r_;
  uint64_t lastRecord_ = 0;
  int64_t retained_ = 0;
  Usage total_;
  // Retention evicts logically and removes from the runner's report in batches, so a busy
  // observer does not move hundreds of records on every call: the oldest metricsFrom_
  // measurements and diagnosticsFrom_ diagnostics, and the results marked in evicted_
  // (goneResults_ of them), are already evicted. Pending requests' results are never marked.
  size_t metricsFrom_ = 0;
  size_t diagnosticsFrom_ = 0;
  std::vector<bool> evicted_;
  size_t goneResults_ = 0;
  std::vector<size_t> pendingAt_;  // scratch: positions of pending requests' results, sorted
  // Eviction resumes at scan_: every result before it is evicted, or was pending when passed
  // and is listed in passed_ (ascending).
  size_t scan_ = 0;
  std::vector<size_t> passed_;
};

}  // namespace tw::protocol
