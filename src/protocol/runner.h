// The observation runner: frames the TX and RX byte streams of one connection, matches frames
// against the package's rules, correlates responses with requests by sequence, drives each
// request through its lifecycle and records everything in a Report within fixed budgets.
// Offline replay and the live observer both drive it; it never reads a clock and never sends.
// Single-threaded: the live observer serialises calls under its own lock.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "protocol/compiled.h"
#include "protocol/json_size.h"
#include "protocol/report.h"

namespace tw::protocol {

// A complete frame and where its bytes were observed, consecutive bytes of one record merged
// into one span.
struct Frame {
  std::string bytes;
  std::vector<Span> spans;
};

struct PendingRequest {
  uint64_t id = 0;          // unique within the runner: tells requests of one sequence apart
  uint64_t rxFrontier = 0;  // a response must lie wholly in records above this; 0 when unset
  size_t index = 0;         // position of its Result in the report
  int64_t deadline = 0;
  size_t command = 0;  // index into Compiled::command_rules and Package::commands
  std::map<std::string, int64_t> args;
  int16_t state = 0;  // lifecycle state index (Compiled::next)
};

// Sequence numbers to request identifiers in ascending sequence order: the few requests one
// write window creates, kept in a flat list whose storage the next window reuses.
class SequenceIds {
 public:
  using Entry = std::pair<int64_t, uint64_t>;

 private:
  template <class V>
  static auto LowerBound(V& v, int64_t sequence) {
    return std::lower_bound(v.begin(), v.end(), sequence,
                            [](const Entry& e, int64_t s) { return e.first < s; });
  }

 public:
  // The identifier recorded for the sequence, or nullptr.
  const uint64_t* Find(int64_t sequence) const {
    auto it = LowerBound(v_, sequence);
    return it != v_.end() && it->first == sequence ? &it->second : nullptr;
  }
  // Records id for the sequence, replacing an earlier one.
  void Set(int64_t sequence, uint64_t id) {
    auto it = LowerBound(v_, sequence);
    if (it != v_.end() && it->first == sequence)
      it->second = id;
    else
      v_.insert(it, Entry{sequence, id});
  }
  void clear() { v_.clear(); }
  std::vector<Entry>::const_iterator begin() const { return v_.begin(); }
  std::vector<Entry>::const_iterator end() const { return v_.end(); }

 private:
  std::vector<Entry> v_;
};

struct DeferredWriteResponse {
  Frame frame;
  int64_t at = 0;
};

// The write-correlation window of a live observer: while a host write is in flight, requests
// it proves fresh are back-dated and protected from timing out, and early responses are held.
struct WriteObservation {
  int64_t startedAt = 0;
  uint64_t frontier = 0;  // last record identifier assigned before the write
  bool invalid = false;   // abandoned: holds and proves nothing until removed
  int64_t bytes = 0;      // held in frames
  std::vector<DeferredWriteResponse> frames;
  SequenceIds created;   // sequence to PendingRequest::id
  SequenceIds eligible;  // the fresh ones among created
};

// Runner budgets.
inline constexpr int64_t kWriteWindowMS = 1000;
inline constexpr size_t kWriteWindowFrames = 32;
inline constexpr int64_t kWriteWindowBytes = 16384;

class Runner {
 public:
  enum class Mode { kReplay, kLive };

  // The report starts with the given status and oracle, the package hash, the observer's
  // initial state and empty lists. c must not be null.
  Runner(std::shared_ptr<const Compiled> c, Mode mode, std::string status, std::string oracle);

  // --- Operations the drivers call.
  // Appends one record's observed bytes to the TX or RX stream and acts on every frame they
  // complete, at the current time.
  void Feed(bool tx, uint64_t record, std::string_view bytes);
  // Acts on one complete frame.
  void FrameAt(const Frame& frame, bool tx, int64_t at);
  // One lifecycle step of the pending request with this sequence (spans may be null).
  void TransitionAt(int64_t sequence, RequestEvent event, std::string_view outcome,
                    const std::vector<Span>* spans, int64_t at);
  // Times out every request whose deadline is at or before at, then moves the clock to at.
  void Advance(int64_t at);
  // Stops the runner: status "runtime_error", one error diagnostic, every pending request
  // "unknown" through its reset target.
  void Fail(std::string_view code, std::string message);
  void Warning(std::string_view code, std::string message, std::vector<Span> spans);
  // Accounts the serialised JSON size of v; false (after failing) when it does not fit.
  template <class T>
  bool Charge(const T& v);

  // Every pending request, in ascending sequence order until the runner stops, takes a "reset"
  // step with outcome "unknown" at the current time.
  void ResetPending();
  void ClearStreams();
  void ResetObserverState();
  // Stops the runner without a diagnostic or any step: the live observer's end after a gap.
  void Stop() { stopped_ = true; }

  // --- Live hooks (write-correlation window).
  // Offers an RX frame for deferral; true when the installed window holds it.
  bool DeferWriteResponse(int64_t sequence, const Frame& frame, int64_t at);
  // Abandons the installed window with a warning, discarding its held frames.
  void AbortWrite(std::string reason);
  std::optional<WriteObservation>& write() { return write_; }
  // Installs a new window with nothing held, reusing the storage of the last one closed.
  void OpenWrite(int64_t at, uint64_t frontier);
  // Removes the installed window (there must be one) and hands it to the caller, who gives
  // it back with KeepWrite once done with it.
  WriteObservation TakeWrite();
  void KeepWrite(WriteObservation&& w) { spare_write_ = std::move(w); }
  // TX request frames seen per sequence, and whether each sequence's latest request completed
  // with "success" or "error". Kept in live mode only.
  // Both by sequence - "min"; a sequence outside the range has neither (0 and false).
  int64_t TxVersion(int64_t sequence) const {
    size_t i = SequenceIndex(sequence);
    return i < tx_versions_.size() ? tx_versions_[i] : 0;
  }
  bool ConfirmedCompletion(int64_t sequence) const {
    size_t i = SequenceIndex(sequence);
    return i < confirmed_completion_.size() && confirmed_completion_[i];
  }

  // --- Reuse: live retention hands back the evidence it drops, and the containers it held
  // (span lists, field maps) serve the next frames, so a busy observer does not allocate for
  // every request and response.
  void Recycle(Result& r);
  void Recycle(Measurement& m);

  // --- State the drivers read and adjust.
  void SetToken(const CancelToken& token) {
    // The observer passes the same token call after call: skip the reference count traffic.
    if (token_.state() != token.state()) token_ = token;
  }
  Report& report() { return report_; }
  const Report& report() const { return report_; }
  bool stopped() const { return stopped_; }
  int64_t now() const { return now_; }
  void set_now(int64_t at) { now_ = at; }
  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t g) { generation_ = g; }
  std::map<int64_t, PendingRequest>& pending() { return pending_; }
  const std::map<int64_t, PendingRequest>& pending() const { return pending_; }
  bool Used(int64_t sequence) const;
  // Bytes held in the TX stream: an unfinished frame or bytes kept while hunting a header.
  bool TxBuffered() const { return !tx_.buf.empty(); }
  const Compiled& compiled() const { return *c_; }

 private:
  struct Stream {
    std::string buf;
    std::vector<Span> runs;  // spans of buf, merged
    bool inside = false;
    int64_t target = 0;  // length framing: total frame length, 0 while unknown

    void Append(uint64_t record, std::string_view data, int64_t offset);
    void DropFront(size_t n);
    void Clear();
  };

  // Processes bytes [i, limit) of one record and returns where it stopped: at limit, or just
  // after a byte that completed a frame or stopped the runner.
  size_t Step(Stream& s, bool tx, uint64_t record, std::string_view bytes, size_t i, size_t limit);
  size_t Hunt(Stream& s, uint64_t record, std::string_view bytes, size_t i, size_t limit);
  size_t CollectDelimited(Stream& s, bool tx, uint64_t record, std::string_view bytes, size_t i,
                          size_t limit);
  size_t CollectLength(Stream& s, bool tx, uint64_t record, std::string_view bytes, size_t i,
                       size_t limit);
  void EmitFrame(Stream& s, bool tx);
  void UpdatePeakBuffer();

  void RequestFrame(const Frame& frame, int64_t at);
  void ResponseFrame(const Frame& frame, int64_t at);
  // Whether the installed window is active and created the pending request p.
  bool CreatedByActiveWindow(int64_t sequence, const PendingRequest& p) const;
  bool ChargeText(size_t size);
  // Position of a sequence in the per-sequence tables; past their end when out of range.
  size_t SequenceIndex(int64_t sequence) const {
    const auto& s = c_->p.sequence;
    return sequence >= s.min && sequence <= s.max ? static_cast<size_t>(sequence - s.min)
                                                  : SIZE_MAX;
  }
  // Copies the spans into to, taking a recycled list when to has no storage yet.
  void CopySpans(std::vector<Span>& to, const std::vector<Span>& from);
  void KeepSpans(std::vector<Span>& v);

  std::shared_ptr<const Compiled> c_;
  Mode mode_;
  Report report_;
  int64_t now_ = 0;
  uint64_t generation_ = 0;
  Stream tx_, rx_;
  Frame scratch_;  // the frame being acted on; keeps its capacity between frames
  // Per-frame working space, kept between frames so matching and charging do not allocate.
  std::vector<std::string> texts_;  // decoded field texts in rule field order
  std::vector<int64_t> arg_values_;
  std::vector<bool> arg_seen_;
  DoubleSizeCache double_sizes_;
  // Recycled containers (see Recycle), each pool bounded.
  std::vector<std::vector<Span>> spare_spans_;
  std::vector<std::map<std::string, std::string>> spare_fields_;
  std::map<int64_t, PendingRequest> pending_;
  // The node of the last request that completed, reused by the next one.
  std::map<int64_t, PendingRequest>::node_type spare_;
  std::vector<bool> used_;    // by sequence - "min"; the range is at most 4096 wide
  bool reuse_never_ = false;  // the package forbids using a sequence twice
  uint64_t next_request_id_ = 1;
  bool stopped_ = false;
  CancelToken token_;
  std::optional<WriteObservation> write_;
  WriteObservation spare_write_;            // storage of the last closed window
  std::vector<int64_t> tx_versions_;        // live only, by sequence - "min"
  std::vector<bool> confirmed_completion_;  // live only, by sequence - "min"
  std::string observer_key_;                // scratch for observer transition lookups
};

// Whether the value can be written as JSON: every number finite.
inline bool Representable(const std::vector<Measurement>& m) {
  for (const Measurement& x : m)
    if (!std::isfinite(x.value)) return false;
  return true;
}
template <class T>
bool Representable(const T&) {
  return true;
}

template <class T>
bool Runner::Charge(const T& v) {
  if (!Representable(v)) {
    Fail(kBadValue, "output cannot be represented as finite JSON");
    return false;
  }
  return ChargeText(JsonSize(v));
}

}  // namespace tw::protocol
