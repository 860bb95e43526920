// Runner state and framing: bytes of one record into the TX or RX stream, frames out.
#include "protocol/runner.h"

#include <algorithm>
#include <cstring>

#include "protocol/limits.h"

namespace tw::protocol {

Runner::Runner(std::shared_ptr<const Compiled> c, Mode mode, std::string status, std::string oracle)
    : c_(std::move(c)), mode_(mode) {
  report_.status = std::move(status);
  report_.oracle = std::move(oracle);
  report_.packageHash = c_->hash;
  if (c_->p.observer) report_.observerState = c_->p.observer->initial;
  // The budgets bound both lists; reserving spares a replay the copies of growing them frame
  // by frame. A live observer's retention keeps them far below the budgets, so it lets them
  // grow to what it needs.
  if (mode_ == Mode::kReplay) {
    report_.results.reserve(kMaxResults);
    report_.metrics.reserve(kMaxMeasurements);
  }
  const auto range =
      static_cast<size_t>(std::max<int64_t>(0, c_->p.sequence.max - c_->p.sequence.min + 1));
  used_.assign(range, false);
  if (mode_ == Mode::kLive) {
    tx_versions_.assign(range, 0);
    confirmed_completion_.assign(range, false);
  }
  reuse_never_ = c_->p.sequence.reuse == "never";
}

bool Runner::Used(int64_t sequence) const {
  size_t i = SequenceIndex(sequence);
  return i < used_.size() && used_[i];
}

namespace {
// Bounds of the recycled container pools: a few purges' worth.
constexpr size_t kSpareSpanLists = 1024;
constexpr size_t kSpareFieldMaps = 512;
}  // namespace

void Runner::KeepSpans(std::vector<Span>& v) {
  if (v.capacity() == 0 || spare_spans_.size() >= kSpareSpanLists) return;
  v.clear();
  spare_spans_.push_back(std::move(v));
}

void Runner::CopySpans(std::vector<Span>& to, const std::vector<Span>& from) {
  if (to.capacity() == 0 && !spare_spans_.empty()) {
    to.swap(spare_spans_.back());
    spare_spans_.pop_back();
  }
  to.assign(from.begin(), from.end());
}

void Runner::Recycle(Result& r) {
  KeepSpans(r.requestSource);
  KeepSpans(r.responseSource);
  if (!r.fields.empty() && spare_fields_.size() < kSpareFieldMaps)
    spare_fields_.push_back(std::move(r.fields));
}

void Runner::Recycle(Measurement& m) { KeepSpans(m.source); }

void Runner::OpenWrite(int64_t at, uint64_t frontier) {
  WriteObservation& w = write_.emplace(std::move(spare_write_));
  w.startedAt = at;
  w.frontier = frontier;
  w.invalid = false;
  w.bytes = 0;
  w.frames.clear();
  w.created.clear();
  w.eligible.clear();
}

WriteObservation Runner::TakeWrite() {
  WriteObservation w = std::move(*write_);
  write_.reset();
  return w;
}

void Runner::Stream::Append(uint64_t record, std::string_view data, int64_t offset) {
  if (data.empty()) return;
  buf.append(data);
  int64_t end = offset + static_cast<int64_t>(data.size());
  if (!runs.empty() && runs.back().recordID == record && runs.back().end == offset) {
    runs.back().end = end;
  } else {
    runs.push_back(Span{record, offset, end});
  }
}

void Runner::Stream::DropFront(size_t n) {
  if (n == 0) return;
  buf.erase(0, n);
  size_t k = 0;
  while (n > 0) {
    Span& r = runs[k];
    size_t len = static_cast<size_t>(r.end - r.start);
    if (len <= n) {
      n -= len;
      k++;
    } else {
      r.start += static_cast<int64_t>(n);
      n = 0;
    }
  }
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(k));
}

void Runner::Stream::Clear() {
  buf.clear();
  runs.clear();
  inside = false;
  target = 0;
}

void Runner::ClearStreams() {
  tx_.Clear();
  rx_.Clear();
}

void Runner::ResetObserverState() {
  report_.observerState = c_->p.observer ? c_->p.observer->initial : std::string();
}

void Runner::UpdatePeakBuffer() {
  int64_t n = static_cast<int64_t>(tx_.buf.size() + rx_.buf.size());
  if (n > report_.usage.peakBuffer) report_.usage.peakBuffer = n;
}

void Runner::Feed(bool tx, uint64_t record, std::string_view bytes) {
  Stream& s = tx ? tx_ : rx_;
  size_t i = 0;
  while (i < bytes.size()) {
    if (i % 256 == 0 && token_.Cancelled()) {
      Fail(kCancelled, token_.Err().message());
      return;
    }
    if (stopped_) return;
    // Work in pieces that end at the next multiple of 256, where the token is polled again.
    size_t limit = std::min(bytes.size(), (i / 256 + 1) * 256);
    i = Step(s, tx, record, bytes, i, limit);
  }
}

size_t Runner::Step(Stream& s, bool tx, uint64_t record, std::string_view bytes, size_t i,
                    size_t limit) {
  while (i < limit && !stopped_) {
    if (!s.inside) {
      i = Hunt(s, record, bytes, i, limit);
      continue;
    }
    size_t before = i;
    i = c_->kind == FramingKind::kLength ? CollectLength(s, tx, record, bytes, i, limit)
                                         : CollectDelimited(s, tx, record, bytes, i, limit);
    // A frame ended (the stream is hunting again): let the caller re-check the runner.
    if (!s.inside || i == before) return i;
  }
  return i;
}

// Looking for the header: only the last header-length bytes are kept, and bytes outside
// frames are dropped without a word. Returns just after the byte that completed a header, or
// limit.
size_t Runner::Hunt(Stream& s, uint64_t record, std::string_view bytes, size_t i, size_t limit) {
  const std::string& header = c_->start;
  const size_t h = header.size();
  const char last = header.back();
  while (i < limit) {
    // Only a byte equal to the header's last byte can complete it; the bytes before it matter
    // only as the possible rest of the header.
    const void* hit = std::memchr(bytes.data() + i, last, limit - i);
    size_t p = hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) : limit;
    size_t upto = hit ? p + 1 : limit;
    size_t take_from = upto - std::min(upto - i, h);  // at most the last h bytes matter
    if (take_from > i) s.Clear();
    s.Append(record, bytes.substr(take_from, upto - take_from), static_cast<int64_t>(take_from));
    if (s.buf.size() > h) s.DropFront(s.buf.size() - h);
    if (!hit) return limit;
    if (s.buf.size() == h && std::equal(header.begin(), header.end(), s.buf.begin())) {
      s.inside = true;
      s.target = 0;
      return upto;
    }
    i = upto;
  }
  return i;
}

size_t Runner::CollectDelimited(Stream& s, bool tx, uint64_t record, std::string_view bytes,
                                size_t i, size_t limit) {
  const std::string& term = c_->end;
  const size_t t = term.size();
  const size_t min_frame = c_->start.size() + t;
  const size_t max_frame = static_cast<size_t>(c_->max_frame);
  while (i < limit) {
    const void* hit = std::memchr(bytes.data() + i, term.back(), limit - i);
    size_t p = hit ? static_cast<size_t>(static_cast<const char*>(hit) - bytes.data()) : limit;
    size_t upto = hit ? p + 1 : limit;  // append [i, upto)
    if (s.buf.size() + (upto - i) > max_frame) {
      // The byte that takes the buffer past maxFrame stops the runner.
      size_t fits = max_frame - s.buf.size();
      s.Append(record, bytes.substr(i, fits), static_cast<int64_t>(i));
      UpdatePeakBuffer();
      s.Append(record, bytes.substr(i + fits, 1), static_cast<int64_t>(i + fits));
      Fail(kLimitExceeded, "unterminated/oversized frame exceeds maxFrame");
      return i + fits + 1;
    }
    s.Append(record, bytes.substr(i, upto - i), static_cast<int64_t>(i));
    UpdatePeakBuffer();
    i = upto;
    if (hit && s.buf.size() >= min_frame &&
        std::memcmp(s.buf.data() + s.buf.size() - t, term.data(), t) == 0) {
      EmitFrame(s, tx);
      return i;
    }
  }
  return i;
}

size_t Runner::CollectLength(Stream& s, bool tx, uint64_t record, std::string_view bytes, size_t i,
                             size_t limit) {
  const size_t need = static_cast<size_t>(c_->length_offset + c_->length_width);
  while (i < limit) {
    // Take every byte up to the length field, or up to the frame's end, at once; never past
    // maxFrame, so the byte that would exceed it is still the one that stops the runner.
    size_t n = 1;
    if (s.target > 0) {
      n = std::min(limit - i, static_cast<size_t>(s.target) - s.buf.size());
    } else if (s.buf.size() < need) {
      size_t room = std::max<size_t>(static_cast<size_t>(c_->max_frame) - s.buf.size(), 1);
      n = std::min({limit - i, need - s.buf.size(), room});
    }
    if (s.buf.size() + n > static_cast<size_t>(c_->max_frame)) {
      Fail(kLimitExceeded, "unterminated/oversized frame exceeds maxFrame");
      return i + 1;
    }
    s.Append(record, bytes.substr(i, n), static_cast<int64_t>(i));
    i += n;
    UpdatePeakBuffer();
    if (s.target == 0 && s.buf.size() >= need) {
      uint64_t value = 0;
      for (int64_t k = 0; k < c_->length_width; k++) {
        int64_t pos = c_->length_little ? c_->length_offset + c_->length_width - 1 - k
                                        : c_->length_offset + k;
        value = value << 8 | static_cast<uint8_t>(s.buf[static_cast<size_t>(pos)]);
      }
      if (value > static_cast<uint64_t>(c_->max_frame - c_->length_base)) {
        Fail(kLimitExceeded, "declared binary frame length exceeds maxFrame");
        return i;
      }
      s.target = c_->length_base + static_cast<int64_t>(value);
      if (s.target < static_cast<int64_t>(s.buf.size())) {
        Fail(kMalformedFrame, "declared frame length precedes length field");
        return i;
      }
    }
    if (s.target > 0 && static_cast<int64_t>(s.buf.size()) == s.target) {
      EmitFrame(s, tx);
      return i;
    }
  }
  return i;
}

void Runner::EmitFrame(Stream& s, bool tx) {
  std::swap(scratch_.bytes, s.buf);
  std::swap(scratch_.spans, s.runs);
  s.Clear();
  FrameAt(scratch_, tx, now_);
}

}  // namespace tw::protocol
