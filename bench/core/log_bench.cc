// Recording throughput of the session log and the cost of an up-to-date poll.
#include <benchmark/benchmark.h>

#include <mutex>

#include "core/manager.h"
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
  Config c;
  c.Kind = "loopback";
  std::string id = *m.CreateSession(c);
  auto s = *m.get(id);
  {
    std::lock_guard<std::mutex> lk(s->mu);
    for (int64_t i = 0; i < st.range(0); i++) s->record("rx", "0123456789abcdef");
  }
  std::map<std::string, LogCursor> cursors = {{id, {static_cast<uint64_t>(st.range(0)), 1}}};
  for (auto _ : st) {
    auto snap = m.SnapshotSince(cursors);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotSinceUpToDate)->Arg(10)->Arg(200)->Arg(2000);

}  // namespace
}  // namespace tw::core
