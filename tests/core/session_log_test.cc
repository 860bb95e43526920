// Deferred record views: over random chunkings, both directions, clears, deletions and carry
// resets, the records built on request are byte for byte what the eager decoder of every piece
// as it came gave (kept below as the oracle), through the log and through the manager's
// snapshots, selections and exports.
#include "core/session_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <deque>
#include <limits>
#include <random>
#include <set>

#include "base/gbk.h"
#include "base/hex.h"
#include "base/json_fields.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/session.h"
#include "fakes.h"

namespace tw::core {
namespace {

// ---- the oracle: the log as it decoded every piece on the receive thread -------------------
// A copy of SessionLog::Append and its retention, clearing, deletion, cursor and selection
// from before the views were deferred. Time is not compared here (see TimeIsTheRecordingTime).
class EagerLog {
 public:
  void Append(std::string_view direction, std::string_view bytes, uint64_t generation) {
    bool rx = direction == "rx";
    Carry& carry = direction == "rx" ? rx_carry_ : tx_carry_;
    size_t off = 0;
    do {
      std::string_view piece = bytes.substr(off, kMaxRecordPayload);
      off += piece.size();
      (rx ? rx_ : tx_) += piece.size();

      Record r;
      DecodeUtf8View(carry.utf, piece, r.Text);
      DecodeGbkView(carry.gbk, piece, r.GBK);
      AsciiView(piece, r.ASCII);
      r.Sequence = ++sequence_;
      record_bytes_ += piece.size();
      r.Hex.reserve(piece.size() * 2);
      AppendHexUpper(r.Hex, piece);
      r.Generation = generation;
      r.Direction = rx ? "rx" : "tx";
      records_.push_back(std::move(r));
      Retain();
    } while (off < bytes.size());
  }
  void Retain() {
    while (records_.size() > kMaxRetainedRecords || record_bytes_ > kMaxRetainedBytes) {
      record_bytes_ -= records_.front().PayloadSize();
      records_.pop_front();
      dropped_++;
    }
  }
  void ResetCarryOver() {
    rx_carry_ = Carry{};
    tx_carry_ = Carry{};
  }
  void Clear() {
    revision_++;
    records_.clear();
    record_bytes_ = 0;
    dropped_ = 0;
    ResetCarryOver();
  }
  void Delete(const std::vector<LogRecordKey>& keys) {
    std::set<std::pair<uint64_t, uint64_t>> drop;
    for (const auto& k : keys) drop.insert({k.Generation, k.Sequence});
    std::deque<Record> kept;
    size_t bytes = 0;
    for (auto& r : records_) {
      if (drop.count({r.Generation, r.Sequence})) continue;
      bytes += r.PayloadSize();
      kept.push_back(std::move(r));
    }
    records_ = std::move(kept);
    record_bytes_ = bytes;
    revision_++;
    ResetCarryOver();
  }
  std::vector<Record> CopyAfter(uint64_t after) const {
    auto it = std::lower_bound(records_.begin(), records_.end(), after + 1,
                               [](const Record& r, uint64_t seq) { return r.Sequence < seq; });
    if (after == std::numeric_limits<uint64_t>::max()) it = records_.end();
    return std::vector<Record>(it, records_.end());
  }
  std::vector<Record> Select(const std::vector<LogRecordKey>& keys) const {
    std::set<std::pair<uint64_t, uint64_t>> want;
    for (const auto& k : keys) want.insert({k.Generation, k.Sequence});
    std::vector<Record> out;
    for (const auto& r : records_)
      if (want.count({r.Generation, r.Sequence})) out.push_back(r);
    return out;
  }

  const std::deque<Record>& records() const { return records_; }
  uint64_t sequence_ = 0, revision_ = 1, dropped_ = 0, rx_ = 0, tx_ = 0;
  size_t record_bytes_ = 0;

 private:
  static void AsciiView(std::string_view bytes, std::string& out) {
    out.resize(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
      unsigned char c = static_cast<unsigned char>(bytes[i]);
      out[i] = c >= 0x80 ? '.' : static_cast<char>(c);
    }
  }
  struct Carry {
    std::string utf;
    std::string gbk;
  };
  std::deque<Record> records_;
  Carry rx_carry_, tx_carry_;
};

// ---- random input ----------------------------------------------------------------------------

// Byte sources that reach every decoder state: cut and invalid UTF-8, long runs of GBK lead
// bytes (each also a trail byte, so the pairing depends on the run's parity), the mixed
// pattern of the ingest benchmark, plain text.
std::string RandomBytes(std::mt19937_64& rng, size_t n, int kind) {
  static const unsigned char kUtf8Interesting[] = {
      0x41, 0x0A, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
      0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF, 0xE6, 0xB8, 0xA9};
  static const unsigned char kGbkInteresting[] = {0x81, 0xFE, 0xD6, 0xD0, 0x40, 0x7E, 0x7F,
                                                  0x80, 0xFF, 0x41, 0xA1, 0x00, 0x3F};
  static const std::string kText[] = {"temp=23.1 C ok\r\n", "\xE6\xB8\xA9\xE5\xBA\xA6 ",
                                      "caf\xC3\xA9 ", "\xF0\x9F\x99\x82", "\xD6\xD0\xCE\xC4"};
  std::string s(n, '\0');
  switch (kind) {
    case 0:
      for (auto& c : s) c = static_cast<char>(rng());
      break;
    case 1:
      for (auto& c : s) c = static_cast<char>(kUtf8Interesting[rng() % sizeof kUtf8Interesting]);
      break;
    case 2:
      for (auto& c : s) c = static_cast<char>(kGbkInteresting[rng() % sizeof kGbkInteresting]);
      break;
    case 3: {
      size_t i = rng() % 256;
      for (auto& c : s) c = static_cast<char>((i++ * 7 + 13) & 0xFF);
      break;
    }
    case 4:
      for (auto& c : s) c = static_cast<char>(0x81 + rng() % 0x7E);  // only lead bytes
      break;
    default: {
      s.clear();
      while (s.size() < n) s += kText[rng() % 5];
      s.resize(n);
    }
  }
  return s;
}

size_t RandomSize(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0:
      return rng() % 4;  // empty and tiny pieces: a carry longer than the piece
    case 1:
      return 1 + rng() % 16;
    case 2:
      return 4096 - 3 + rng() % 7;  // around the piece size
    case 3:
      return 8192 + rng() % 5000;  // several pieces in one append
    default:
      return rng() % 600;
  }
}

void ExpectSameRecords(const std::vector<Record>& got, const std::vector<Record>& want,
                       const std::string& where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); i++) {
    const Record& a = got[i];
    const Record& b = want[i];
    ASSERT_EQ(a.Sequence, b.Sequence) << where;
    ASSERT_EQ(a.Generation, b.Generation) << where << " seq " << a.Sequence;
    ASSERT_EQ(a.Direction, b.Direction) << where << " seq " << a.Sequence;
    ASSERT_EQ(a.Hex, b.Hex) << where << " seq " << a.Sequence;
    ASSERT_EQ(a.Text, b.Text) << where << " seq " << a.Sequence << " hex " << a.Hex;
    ASSERT_EQ(a.GBK, b.GBK) << where << " seq " << a.Sequence << " hex " << a.Hex;
    ASSERT_EQ(a.ASCII, b.ASCII) << where << " seq " << a.Sequence;
  }
  // And as the front end reads them, once the times are set aside.
  std::vector<Record> x = got, y = want;
  for (auto& r : x) r.Time.clear();
  for (auto& r : y) r.Time.clear();
  ASSERT_EQ(ToJson(x), ToJson(y)) << where;
}

// The records written straight as JSON are the rendered records' JSON, time included.
void ExpectSameJson(const std::vector<StoredRecord>& raw, const std::string& where,
                    std::initializer_list<int> indents = {0}) {
  const std::vector<Record> rendered = RenderRecords(raw);
  for (int indent : indents) {
    JsonWriter w(indent);
    WriteRecordsJson(w, raw);
    ASSERT_EQ(w.str(), ToJson(rendered, indent)) << where << " indent " << indent;
    if (indent == 0) {
      ASSERT_GE(RecordsJsonBound(raw), w.str().size()) << where;
    }
  }
}

std::vector<Record> Rendered(const SessionLog& log, uint64_t after) {
  std::vector<StoredRecord> raw;
  log.CopyAfter(after, raw);
  ExpectSameJson(raw, "json after " + std::to_string(after));
  return RenderRecords(raw);
}

std::vector<LogRecordKey> RandomKeys(std::mt19937_64& rng, const EagerLog& oracle) {
  std::vector<LogRecordKey> keys;
  for (const auto& r : oracle.records())
    if (rng() % 4 == 0) keys.push_back({r.Generation, r.Sequence});
  if (rng() % 3 == 0) keys.push_back({99, 1});  // one that matches nothing
  return keys;
}

void CompareLogs(std::mt19937_64& rng, const SessionLog& log, const EagerLog& oracle,
                 const std::string& where) {
  ASSERT_EQ(log.sequence(), oracle.sequence_) << where;
  ASSERT_EQ(log.revision(), oracle.revision_) << where;
  ASSERT_EQ(log.dropped(), oracle.dropped_) << where;
  ASSERT_EQ(log.rx(), oracle.rx_) << where;
  ASSERT_EQ(log.tx(), oracle.tx_) << where;
  ASSERT_EQ(log.record_bytes(), oracle.record_bytes_) << where;
  ASSERT_EQ(log.size(), oracle.records().size()) << where;
  ExpectSameRecords(Rendered(log, 0), oracle.CopyAfter(0), where + " all");
  uint64_t cursor = oracle.sequence_ == 0 ? 0 : rng() % (oracle.sequence_ + 2);
  ExpectSameRecords(Rendered(log, cursor), oracle.CopyAfter(cursor), where + " after cursor");
  ExpectSameRecords(Rendered(log, std::numeric_limits<uint64_t>::max()), {}, where + " at end");
  auto keys = RandomKeys(rng, oracle);
  ExpectSameRecords(RenderRecords(log.Select(keys)), oracle.Select(keys), where + " selection");
}

TEST(SessionLogViews, DeferredViewsEqualTheEagerDecoderOverRandomChunkings) {
  std::mt19937_64 rng(20240611);
  for (int scenario = 0; scenario < 90; scenario++) {
    SessionLog log;
    EagerLog oracle;
    const int kind = scenario % 6;
    uint64_t generation = 1;
    const int steps = 20 + static_cast<int>(rng() % 60);
    for (int step = 0; step < steps; step++) {
      const std::string where =
          "scenario " + std::to_string(scenario) + " step " + std::to_string(step);
      switch (rng() % 40) {
        case 0:
          log.ResetCarryOver();
          oracle.ResetCarryOver();
          generation++;
          break;
        case 1:
          ASSERT_TRUE(log.Clear().ok());
          oracle.Clear();
          break;
        case 2: {
          auto keys = RandomKeys(rng, oracle);
          ASSERT_TRUE(log.Delete(keys).ok());
          oracle.Delete(keys);
          break;
        }
        case 3:
          log.ResetCounters();
          oracle.rx_ = oracle.tx_ = 0;
          break;
        default: {
          const char* dir = rng() % 3 == 0 ? "tx" : "rx";
          std::string bytes = RandomBytes(rng, RandomSize(rng), rng() % 5 == 0 ? 0 : kind);
          log.Append(dir, bytes, generation);
          oracle.Append(dir, bytes, generation);
        }
      }
      if (step % 10 == 0) CompareLogs(rng, log, oracle, where);
      if (::testing::Test::HasFatalFailure()) return;
    }
    CompareLogs(rng, log, oracle, "scenario " + std::to_string(scenario) + " end");
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Every way of cutting a short stream into pieces, byte by byte: the carry-over a piece
// starts with comes from the last bytes of the piece before it, however short that was.
TEST(SessionLogViews, EveryCutOfShortStreams) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 400; round++) {
    std::string stream = RandomBytes(rng, 10, round % 6 == 5 ? 1 : round % 6);
    for (unsigned mask = 0; mask < (1u << (stream.size() - 1)); mask += 1 + rng() % 5) {
      SessionLog log;
      EagerLog oracle;
      size_t start = 0;
      for (size_t i = 1; i <= stream.size(); i++) {
        if (i == stream.size() || (mask >> (i - 1)) & 1) {
          std::string_view piece = std::string_view(stream).substr(start, i - start);
          log.Append("rx", piece, 1);
          oracle.Append("rx", piece, 1);
          start = i;
        }
      }
      log.Append("rx", "", 1);  // an empty chunk keeps the carry
      oracle.Append("rx", "", 1);
      ExpectSameRecords(Rendered(log, 0), oracle.CopyAfter(0), "stream " + HexUpper(stream));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Every byte value, with and without carry-over, and the worst cases of the size bound: control
// bytes (six bytes of JSON each), U+2028 (escaped) and bytes that decode to U+FFFD one by one.
TEST(SessionLogViews, JsonOfEveryByteAndTheSizeBound) {
  std::string all;
  for (int b = 0; b < 256; b++) all.push_back(static_cast<char>(b));
  std::string reversed(all.rbegin(), all.rend());
  const std::string cases[] = {all,
                               reversed,
                               std::string(4096, '\x01'),
                               std::string(4096, '\xC0'),
                               std::string(4096, '\x80'),
                               std::string(4096, '\xFF'),
                               std::string("\xE2\x80\xA8\xE2\x80\xA9<>&\"\\") + "\xE6",
                               "\xA0\xA1\xB0",
                               "\x81"};
  SessionLog log;
  for (const std::string& c : cases) {
    log.Append("rx", c, 1);
    log.Append("tx", c, 2);
  }
  std::vector<StoredRecord> raw;
  log.CopyAll(raw);
  ExpectSameJson(raw, "every byte", {0, 2});
  for (const StoredRecord& r : raw)
    ExpectSameJson({r}, "record " + std::to_string(r.Sequence), {0, 2});
}

// The time text is the recording time, formatted as the log always did.
TEST(SessionLogViews, TimeIsTheRecordingTime) {
  auto now = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
  };
  SessionLog log;
  int64_t before = now();
  log.Append("rx", std::string(10000, 'x'), 1);
  int64_t after = now();
  std::vector<StoredRecord> raw;
  log.CopyAll(raw);
  ASSERT_EQ(raw.size(), 3u);
  auto rendered = RenderRecords(raw);
  for (size_t i = 0; i < raw.size(); i++) {
    EXPECT_GE(raw[i].TimeNs, before);
    EXPECT_LE(raw[i].TimeNs, after);
    EXPECT_EQ(rendered[i].Time,
              FormatRfc3339Local(SystemTime(std::chrono::nanoseconds(raw[i].TimeNs))));
  }
  // The formatter's per-second cache gives what the uncached formatter gives, across seconds,
  // out of order and inside one second.
  Rfc3339LocalFormatter f;
  std::mt19937_64 rng(3);
  int64_t t = 1'700'000'000'000'000'000;
  for (int i = 0; i < 2000; i++) {
    t += static_cast<int64_t>(rng() % 3'000'000'000) - 1'000'000'000;
    SystemTime at{std::chrono::nanoseconds(t)};
    ASSERT_EQ(f.Format(at), FormatRfc3339Local(at)) << t;
  }
}

// The manager's snapshots, cursor polls, deletions and exports render outside the lock and
// equal the oracle's records.
TEST(SessionLogViews, ManagerSnapshotsSelectionsAndExportsEqualTheOracle) {
  testing::FakeFactory fake;
  Manager m{fake.make()};
  std::string id = *m.CreateSession(Config{.Kind = "loopback"});
  auto s = *ManagerInternal::get(m, id);
  EagerLog oracle;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 300; i++) {
    const char* dir = rng() % 2 ? "rx" : "tx";
    std::string bytes = RandomBytes(rng, RandomSize(rng), static_cast<int>(rng() % 6));
    {
      tw::MutexLock lk(s->mu);
      s->record(dir, bytes);
    }
    oracle.Append(dir, bytes, 0);
  }
  auto snap = m.SessionSnapshot(id);
  ASSERT_TRUE(snap.ok());
  ExpectSameRecords(snap->Records, oracle.CopyAfter(0), "session snapshot");
  uint64_t cursor = oracle.sequence_ - 5;
  ExpectSameRecords(m.SnapshotAfter({{id, cursor}}).Sessions[0].Records, oracle.CopyAfter(cursor),
                    "snapshot after");
  ExpectSameRecords(m.SnapshotSince({{id, {cursor, oracle.revision_}}}).Sessions[0].Records,
                    oracle.CopyAfter(cursor), "snapshot since");
  ExpectSameRecords(m.Snapshot().Sessions[0].Records, oracle.CopyAfter(0), "snapshot");

  // The JSON the bound methods answer is the snapshots' JSON, for every kind of cursor and with
  // more sessions (ID order, a configuration with optional keys, an empty log).
  Config other{.ProtocolCandidateID = std::string(64, 'a'),
               .ProtocolReviewedHash = std::string(64, 'b'),
               .Kind = "loopback"};
  std::string second = *m.CreateSession(other);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(m.CreateSession(Config{.Kind = "loopback"}).ok());
  {
    auto t = *ManagerInternal::get(m, second);
    tw::MutexLock lk(t->mu);
    t->record("tx", "\x01<\xE2\x80\xA8>");
  }
  const std::map<std::string, uint64_t> afters[] = {
      {}, {{id, cursor}}, {{id, ~uint64_t{0}}, {second, 1}}, {{"session-99", 3}}};
  for (const auto& after : afters)
    EXPECT_EQ(m.SnapshotAfterJson(after), ToJson(m.SnapshotAfter(after)));
  const std::map<std::string, LogCursor> sinces[] = {
      {},
      {{id, {cursor, oracle.revision_}}},
      {{id, {cursor, oracle.revision_ + 1}}, {second, {0, 1}}},
      {{id, {oracle.sequence_, oracle.revision_}}, {second, {1, 1}}}};
  for (const auto& since : sinces)
    EXPECT_EQ(m.SnapshotSinceJson(since), ToJson(m.SnapshotSince(since)));

  std::vector<LogRecordKey> keys;
  for (const auto& r : oracle.records())
    if (rng() % 3 == 0) keys.push_back({r.Generation, r.Sequence});
  ASSERT_FALSE(keys.empty());
  auto exported = m.ExportLogRecords(LogSelection{id, 0, keys});
  ASSERT_TRUE(exported.ok()) << exported.message();
  SelectedLogExport want{1, id, 0, oracle.revision_, oracle.Select(keys)};
  SelectedLogExport got;
  ASSERT_TRUE(ReadJson(boost::json::parse(*exported), got).ok());
  ExpectSameRecords(got.Records, want.Records, "export");
  for (auto& r : got.Records) r.Time.clear();
  for (auto& r : want.Records) r.Time.clear();
  EXPECT_EQ(ToJson(got, 2), ToJson(want, 2));

  auto after = m.DeleteLogRecords(LogSelection{id, 0, keys});
  ASSERT_TRUE(after.ok()) << after.message();
  oracle.Delete(keys);
  ExpectSameRecords(after->Records, oracle.CopyAfter(0), "after deletion");
}

}  // namespace
}  // namespace tw::core
