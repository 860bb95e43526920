// Recording throughput of the session log and the cost of an up-to-date poll.
#include <benchmark/benchmark.h>

#include <mutex>

#include "base/json_fields.h"
#include "core/manager.h"
#include "core/manager_internal.h"
#include "core/session.h"
#include "core/session_log.h"

namespace tw::core {
namespace {

// 4096 bytes of mixed ASCII and UTF-8 text (Latin, CJK, emoji), as a device log might carry.
std::string MixedChunk() {
  const std::string parts[] = {"temp=23.1 C ok\r\n",
                               "\xE6\xB8\xA9\xE5\xBA\xA6\xE6\xAD\xA3\xE5\xB8\xB8 ", "caf\xC3\xA9 ",
                               "\xF0\x9F\x99\x82 ", "ERR|2|17#\n"};
  std::string s;
  for (size_t i = 0; s.size() < 4096; i++) s += parts[i % 5];
  s.resize(4096);
  return s;
}

// The ingest benchmark's bytes: (i * 7 + 13) & 0xFF, half of them invalid UTF-8 and GBK.
std::string PatternChunk(size_t n, size_t start) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(((start + i) * 7 + 13) & 0xFF);
  return s;
}

// Creates a loopback session in `m` holding `count` RX records, record i being chunk(i); its id.
template <typename Chunk>
std::string LoopbackWith(Manager& m, size_t count, Chunk chunk) {
  Config c;
  c.Kind = "loopback";
  std::string id = *m.CreateSession(c);
  auto s = *ManagerInternal::get(m, id);
  tw::MutexLock lk(s->mu);
  for (size_t i = 0; i < count; i++) s->record("rx", chunk(i));
  return id;
}

void BM_Record4096Mixed(benchmark::State& st) {
  SessionLog log;
  const std::string chunk = MixedChunk();
  for (auto _ : st) log.Append("rx", chunk, 1);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 4096);
}
BENCHMARK(BM_Record4096Mixed);

void BM_Record1Byte(benchmark::State& st) {
  SessionLog log;
  for (auto _ : st) log.Append("rx", "a", 1);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Record1Byte);

// A poll with a cursor at the latest record, for logs of different sizes: the cost must not
// grow with the number of retained records.
void BM_SnapshotSinceUpToDate(benchmark::State& st) {
  Manager m;
  std::string id = LoopbackWith(m, static_cast<size_t>(st.range(0)),
                                [](size_t) { return std::string("0123456789abcdef"); });
  std::map<std::string, LogCursor> cursors = {{id, {static_cast<uint64_t>(st.range(0)), 1}}};
  for (auto _ : st) {
    auto snap = m.SnapshotSince(cursors);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotSinceUpToDate)->Arg(10)->Arg(200)->Arg(2000);

// The same up-to-date poll as the bound method answers it: JSON text.
void BM_SnapshotSinceUpToDateJson(benchmark::State& st) {
  Manager m;
  std::string id = LoopbackWith(m, static_cast<size_t>(st.range(0)),
                                [](size_t) { return std::string("0123456789abcdef"); });
  std::map<std::string, LogCursor> cursors = {{id, {static_cast<uint64_t>(st.range(0)), 1}}};
  for (auto _ : st) {
    std::string json = m.SnapshotSinceJson(cursors);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SnapshotSinceUpToDateJson)->Arg(2000);

// A full SnapshotSince (a cursor of another revision): the views of every retained record are
// built now. 2000 records of 4096 bytes are recorded; retention keeps the last 512 (2 MiB).
// The second form records 2000 records of 1048 bytes, all of which fit (2000 retained).
void BM_SnapshotSinceFull(benchmark::State& st) {
  Manager m;
  const size_t size = static_cast<size_t>(st.range(0));
  std::string id = LoopbackWith(m, 2000, [size](size_t i) { return PatternChunk(size, i * size); });
  std::map<std::string, LogCursor> cursors = {{id, {0, 0}}};
  size_t records = 0;
  for (auto _ : st) {
    auto snap = m.SnapshotSince(cursors);
    records = snap.Sessions[0].Records.size();
    benchmark::DoNotOptimize(snap);
  }
  st.counters["records"] = static_cast<double>(records);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * records * size));
}
BENCHMARK(BM_SnapshotSinceFull)->Arg(4096)->Arg(1048)->Unit(benchmark::kMillisecond);

// The same full poll as the bridge answers it, as JSON text: straight from the log
// (SnapshotSinceJson, what the bound method does) or, for comparison, by rendering the records
// and writing them (ToJson(SnapshotSince)).
void BM_SnapshotSinceFullJson(benchmark::State& st) {
  Manager m;
  const size_t size = static_cast<size_t>(st.range(0));
  std::string id = LoopbackWith(m, 2000, [size](size_t i) { return PatternChunk(size, i * size); });
  std::map<std::string, LogCursor> cursors = {{id, {0, 0}}};
  size_t bytes = 0;
  for (auto _ : st) {
    std::string json =
        st.range(1) ? m.SnapshotSinceJson(cursors) : ToJson(m.SnapshotSince(cursors));
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotSinceFullJson)
    ->ArgNames({"size", "direct"})
    ->Args({4096, 1})
    ->Args({4096, 0})
    ->Args({1048, 1})
    ->Unit(benchmark::kMillisecond);

// Recording the ingest benchmark's bytes as the receive thread does (no views built).
void BM_RecordPattern4096(benchmark::State& st) {
  SessionLog log;
  const std::string chunk = PatternChunk(4096, 0);
  for (auto _ : st) log.Append("rx", chunk, 1);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * 4096);
}
BENCHMARK(BM_RecordPattern4096);

}  // namespace
}  // namespace tw::core
