/*
 * Keeps each session's TX and RX byte records with capped retention, and renders them as hex,
 * UTF-8, GBK and ASCII views, either into Record values or straight into JSON. Append splits each
 * write into pieces of at most kMaxRecordPayload bytes and stores with each piece the
 * per-direction carry, meaning the bytes of a character that began in earlier records. Renderers
 * prepend that carry, so a character split across records still decodes. Sequence numbers rise
 * with each piece and order is never changed afterwards, which lets the binary searches by
 * sequence work. Clear and Delete bump the revision and reset both carries.
 */
#include "core/session_log.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <utility>

#include "base/gbk.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/time_format.h"
#include "base/utf8.h"

namespace tw::core {
namespace {

// Bytes of 0x80 and above show as '.'; `out` is resized and fully overwritten.
void AsciiView(std::string_view bytes, std::string& out) {
  out.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); i++) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[i] = c >= 0x80 ? '.' : static_cast<char>(c);
  }
}

// The lower_bound comparator; records_ stays sorted by Sequence because Append assigns rising
// numbers and removal keeps order.
bool KeyLess(const StoredRecord& r, uint64_t seq) { return r.Sequence < seq; }

int64_t NowNs() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// Scratch space reused from record to record: the decoders size their output for the worst
// case (GBK up to three bytes per byte), so each view is decoded here and copied out at its
// exact size instead of leaving every record with worst-case, freshly touched buffers.
struct RenderScratch {
  Rfc3339LocalFormatter clock;
  std::string pending;
  std::string text;
};

void RenderOne(const StoredRecord& in, RenderScratch& w, Record& r) {
  r.Sequence = in.Sequence;
  r.Generation = in.Generation;
  r.Time = w.clock.Format(SystemTime(std::chrono::nanoseconds(in.TimeNs)));
  r.Direction = in.Rx ? "rx" : "tx";
  r.Hex.reserve(in.Bytes.size() * 2);
  AppendHexUpper(r.Hex, in.Bytes);
  // The carry goes into `pending` so the decoder finishes a character begun in an earlier record;
  // GBK carries at most one byte.
  w.pending.assign(in.Carry.utf, in.Carry.utf_len);
  w.text.clear();
  DecodeUtf8View(w.pending, in.Bytes, w.text);
  r.Text.assign(w.text);
  w.pending.assign(&in.Carry.gbk, in.Carry.gbk_len);
  w.text.clear();
  DecodeGbkView(w.pending, in.Bytes, w.text);
  r.GBK.assign(w.text);
  AsciiView(in.Bytes, r.ASCII);
}

// The JSON string of each byte's ASCII view: what AppendJsonString writes for that one
// character, so the view goes out escaped without being built first.
struct AsciiJsonTable {
  // Built once; each entry is AppendJsonString's output for one character, with its surrounding
  // quotes removed.
  std::string text[256];
  AsciiJsonTable() {
    for (int b = 0; b < 256; b++) {
      std::string one;
      AppendJsonString(one, std::string(1, b >= 0x80 ? '.' : static_cast<char>(b)));
      text[b] = one.substr(1, one.size() - 2);
    }
  }
};

void AppendAsciiJson(std::string& out, std::string_view bytes) {
  static const AsciiJsonTable table;
  out.push_back('"');
  for (unsigned char c : bytes) {
    const std::string& t = table.text[c];
    // Most bytes escape to themselves, so a single push_back covers them.
    if (t.size() == 1)
      out.push_back(t[0]);
    else
      out.append(t);
  }
  out.push_back('"');
}

void WriteRecordJson(JsonWriter& w, const StoredRecord& in, RenderScratch& s) {
  w.BeginObject();
  w.Key("sequence").Uint(in.Sequence);
  w.Key("generation").Uint(in.Generation);
  w.Key("time").String(s.clock.Format(SystemTime(std::chrono::nanoseconds(in.TimeNs))));
  w.Key("direction").String(in.Rx ? "rx" : "tx");
  // Hex digits and the ASCII view's escapes are plain JSON already.
  s.text.assign(1, '"');
  AppendHexUpper(s.text, in.Bytes);
  s.text.push_back('"');
  // Raw output is correct here because hex digits never need escaping.
  w.Key("hex").Raw(s.text);
  s.pending.assign(in.Carry.utf, in.Carry.utf_len);
  s.text.clear();
  DecodeUtf8View(s.pending, in.Bytes, s.text);
  w.Key("text").String(s.text);
  s.pending.assign(&in.Carry.gbk, in.Carry.gbk_len);
  s.text.clear();
  DecodeGbkView(s.pending, in.Bytes, s.text);
  w.Key("gbk").String(s.text);
  s.text.clear();
  AppendAsciiJson(s.text, in.Bytes);
  w.Key("ascii").Raw(s.text);
  w.EndObject();
}

}  // namespace

void WriteRecordsJson(JsonWriter& w, const std::vector<StoredRecord>& in) {
  RenderScratch scratch;
  w.BeginArray();
  for (const StoredRecord& r : in) WriteRecordJson(w, r, scratch);
  w.EndArray();
}

// Example: one record of 10 bytes needs 256 + 20 + 18 × 13 = 510 bytes, plus the 2 bytes of the
// array brackets. Each of the three text views is counted at 6 bytes for each payload byte plus 3
// carry bytes.
size_t RecordsJsonBound(const std::vector<StoredRecord>& in) {
  // Per record: the keys, two numbers, the time and the direction fit in 256 bytes; the hex
  // takes two bytes a byte; no byte of a text view (carry included) takes more than six
  // ("\u0001"; an invalid byte's U+FFFD takes three).
  size_t n = 2;
  for (const StoredRecord& r : in) n += 256 + 2 * r.Bytes.size() + 3 * 6 * (r.Bytes.size() + 3);
  return n;
}

void RenderRecords(const std::vector<StoredRecord>& in, std::vector<Record>& out) {
  RenderScratch scratch;
  // Appends after any records `out` already holds.
  size_t at = out.size();
  out.resize(at + in.size());
  for (size_t i = 0; i < in.size(); i++) RenderOne(in[i], scratch, out[at + i]);
}

std::vector<Record> RenderRecords(const std::vector<StoredRecord>& in) {
  std::vector<Record> out;
  RenderRecords(in, out);
  return out;
}

void SessionLog::Append(std::string_view direction, std::string_view bytes, uint64_t generation,
                        const Observer& observe) {
  const bool rx = direction == "rx";
  Carry& carry = rx ? rx_carry_ : tx_carry_;
  size_t off = 0;
  // do-while, so an empty write still makes one empty record.
  do {
    std::string_view piece = bytes.substr(off, kMaxRecordPayload);
    off += piece.size();
    (rx ? rx_ : tx_) += piece.size();

    StoredRecord r;
    // The carry is copied before it is advanced past this piece, so the record holds the bytes
    // pending at its start.
    r.Carry.utf_len = static_cast<uint8_t>(carry.utf.size());
    std::copy(carry.utf.begin(), carry.utf.end(), r.Carry.utf);
    r.Carry.gbk_len = static_cast<uint8_t>(carry.gbk.size());
    if (!carry.gbk.empty()) r.Carry.gbk = carry.gbk[0];
    Utf8PendingAfter(carry.utf, piece);
    GbkPendingAfter(carry.gbk, piece);
    r.Sequence = ++sequence_;
    // The observer sees the sequence before the record is stored or retention runs.
    if (observe) observe(r.Sequence, rx, piece);
    record_bytes_ += piece.size();
    r.TimeNs = NowNs();
    r.Bytes.assign(piece);
    r.Generation = generation;
    r.Rx = rx;
    records_.push_back(std::move(r));
    // Retention runs after each piece, so one large write can push out older records, and even its
    // own earlier pieces.
    Retain();
  } while (off < bytes.size());
}

void SessionLog::Retain() {
  // The oldest records go first, until both the count and the byte caps hold; dropped_ counts
  // them.
  while (records_.size() > kMaxRetainedRecords || record_bytes_ > kMaxRetainedBytes) {
    record_bytes_ -= records_.front().Bytes.size();
    records_.pop_front();
    dropped_++;
  }
}

void SessionLog::ResetCarryOver() {
  rx_carry_ = Carry{};
  tx_carry_ = Carry{};
}

Status SessionLog::Clear() {
  // When the revision would wrap, the clear is refused and the log is left untouched.
  if (revision_ == std::numeric_limits<uint64_t>::max()) return Error("log revision exhausted");
  revision_++;
  records_.clear();
  record_bytes_ = 0;
  dropped_ = 0;
  ResetCarryOver();
  return {};
}

Status SessionLog::Delete(const std::vector<LogRecordKey>& keys) {
  if (revision_ == std::numeric_limits<uint64_t>::max()) return Error("log revision exhausted");
  std::set<std::pair<uint64_t, uint64_t>> drop;
  // Keys match on the (generation, sequence) pair; duplicate keys collapse and unknown keys are
  // ignored.
  for (const auto& k : keys) drop.insert({k.Generation, k.Sequence});
  std::deque<StoredRecord> kept;
  size_t bytes = 0;
  for (auto& r : records_) {
    if (drop.count({r.Generation, r.Sequence})) continue;
    bytes += r.Bytes.size();
    kept.push_back(std::move(r));
  }
  records_ = std::move(kept);
  record_bytes_ = bytes;
  revision_++;
  // The carries are reset, so the next record of each direction starts with no pending bytes.
  ResetCarryOver();
  return {};
}

void SessionLog::CopyAfter(uint64_t after, std::vector<StoredRecord>& out) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), after + 1, KeyLess);
  // after + 1 wraps to 0 at the maximum, which would select every record; this line selects none
  // instead.
  if (after == std::numeric_limits<uint64_t>::max()) it = records_.end();
  out.assign(it, records_.end());
}

size_t SessionLog::CountMatching(const std::vector<LogRecordKey>& keys) const {
  size_t n = 0;
  for (const auto& k : keys) {
    auto it = std::lower_bound(records_.begin(), records_.end(), k.Sequence, KeyLess);
    // A key whose sequence exists under another generation does not count; a duplicated key counts
    // once for each copy.
    if (it != records_.end() && it->Sequence == k.Sequence && it->Generation == k.Generation) n++;
  }
  return n;
}

std::vector<StoredRecord> SessionLog::Select(const std::vector<LogRecordKey>& keys) const {
  std::set<std::pair<uint64_t, uint64_t>> want;
  for (const auto& k : keys) want.insert({k.Generation, k.Sequence});
  std::vector<StoredRecord> out;
  for (const auto& r : records_)
    if (want.count({r.Generation, r.Sequence})) out.push_back(r);
  return out;
}

}  // namespace tw::core
