// Live observer throughput: the session's observer task feeding an Incremental as traffic
// happens, retention included. Bytes per second count the observed TX and RX payload.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "bench_packages.h"
#include "protocol/compile.h"
#include "protocol/crc.h"
#include "protocol/incremental.h"

namespace tw::protocol::bench {
namespace {

std::string WithCrc(std::string f) {
  uint16_t crc = Crc16Modbus(f);
  f += static_cast<char>(crc & 0xFF);
  f += static_cast<char>(crc >> 8);
  return f;
}

// The binary example's TEMP exchanges: 7-byte requests, 9-byte replies, sequences 0..255
// reused once completed, so one observer runs for ever.
struct Binary {
  std::shared_ptr<const Compiled> c;
  std::vector<std::string> requests, replies;  // by sequence
};

const Binary& BinaryExample() {
  static const Binary b = [] {
    Binary b;
    b.c = Compile(ReadSource("examples/binary.json")).compiled;
    for (int i = 0; i < 256; i++) {
      auto seq = static_cast<char>(i);
      int tenths = 200 + i % 100;
      b.requests.push_back(WithCrc(std::string("\xA5\x5A", 2) + seq + '\x01' + '\x00'));
      b.replies.push_back(WithCrc(std::string("\xA5\x5A", 2) + seq + '\x81' + '\x02' +
                                  static_cast<char>(tenths & 0xFF) +
                                  static_cast<char>(tenths >> 8)));
    }
    return b;
  }();
  return b;
}

std::unique_ptr<Incremental> Observer(const std::shared_ptr<const Compiled>& c) {
  auto made = NewIncremental(c, 1);
  return made.ok() ? std::move(*made) : nullptr;
}

void Figures(benchmark::State& state, int64_t exchanges, int64_t bytes) {
  state.SetBytesProcessed(bytes);
  state.counters["perExchange"] = benchmark::Counter(
      static_cast<double>(exchanges), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Check(benchmark::State& state, Incremental& inc, const Status& s) {
  if (!s.ok() || !inc.Observing())
    state.SkipWithError(s.ok() ? "observer stopped" : s.message().c_str());
}

// A host polling the device: per exchange one host write (BeginWrite, the TX record,
// EndWrite) and the reply as one RX record, 1 ms apart. Arg 0 leaves the write window out
// (a passive observer of someone else's traffic would see only the two records).
void BM_Live_BinaryPolling(benchmark::State& state) {
  const Binary& b = BinaryExample();
  const bool windows = state.range(0) != 0;
  auto inc = Observer(b.c);
  CancelToken token;
  uint64_t record = 0;
  int64_t at = 0, n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; i++, at++) {
      if (windows) Check(state, *inc, inc->BeginWrite(token, at, 1, record));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, true, b.requests[i]));
      if (windows) Check(state, *inc, inc->EndWrite(token, at, 1, true));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, false, b.replies[i]));
    }
    n += 256;
  }
  Report r = inc->Snapshot();
  if (r.results.size() != kRetainedResults || !r.diagnostics.empty())
    state.SkipWithError("unexpected report");
  Figures(state, n, n * 16);
}
BENCHMARK(BM_Live_BinaryPolling)->Arg(1)->Arg(0);

// The same polling with replies that carry 120 bytes beyond the temperature (a device that
// appends a status block): per-exchange work is the same, so bytes per second grow with the
// frames.
void BM_Live_BinaryPollingLargeReplies(benchmark::State& state) {
  constexpr int kExtra = 120;
  boost::json::value doc = boost::json::parse(ReadSource("examples/binary.json"));
  doc.as_object()["responses"].as_array()[0].as_object()["size"] = 9 + kExtra;
  auto c = Compile(boost::json::serialize(doc)).compiled;
  if (!c) {
    state.SkipWithError("package with large replies does not compile");
    return;
  }
  const Binary& b = BinaryExample();
  std::vector<std::string> replies;
  for (int i = 0; i < 256; i++) {
    std::string f = b.replies[i].substr(0, 7);
    f[4] = static_cast<char>(2 + kExtra);
    f.append(kExtra, static_cast<char>(i));
    replies.push_back(WithCrc(f));
  }
  auto inc = Observer(c);
  CancelToken token;
  uint64_t record = 0;
  int64_t at = 0, n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; i++, at++) {
      Check(state, *inc, inc->BeginWrite(token, at, 1, record));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, true, b.requests[i]));
      Check(state, *inc, inc->EndWrite(token, at, 1, true));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, false, replies[i]));
    }
    n += 256;
  }
  Report r = inc->Snapshot();
  if (r.results.size() != kRetainedResults || !r.diagnostics.empty())
    state.SkipWithError("unexpected report");
  Figures(state, n, n * (7 + 9 + kExtra));
}
BENCHMARK(BM_Live_BinaryPollingLargeReplies);

// Bursts: 32 requests written as one TX record, their 32 replies arriving as one RX record
// (the pending limit is 32).
void BM_Live_BinaryBursts(benchmark::State& state) {
  const Binary& b = BinaryExample();
  std::vector<std::string> tx(8), rx(8);
  for (int i = 0; i < 256; i++) {
    tx[i / 32] += b.requests[i];
    rx[i / 32] += b.replies[i];
  }
  auto inc = Observer(b.c);
  CancelToken token;
  uint64_t record = 0;
  int64_t at = 0, n = 0;
  for (auto _ : state) {
    for (int k = 0; k < 8; k++, at++) {
      Check(state, *inc, inc->BeginWrite(token, at, 1, record));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, true, tx[k]));
      Check(state, *inc, inc->EndWrite(token, at, 1, true));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, false, rx[k]));
    }
    n += 256;
  }
  Figures(state, n, n * 16);
}
BENCHMARK(BM_Live_BinaryBursts);

// A talkative device: full 4096-byte RX records of log text with no frame header in them,
// which the observer hunts through and drops.
void BM_Live_UnframedRx(benchmark::State& state) {
  const Binary& b = BinaryExample();
  std::string chunk;
  while (chunk.size() < kMaxLiveRecordBytes) chunk += "T=23.1C H=40% status ok\r\n";
  chunk.resize(kMaxLiveRecordBytes);
  auto inc = Observer(b.c);
  CancelToken token;
  uint64_t record = 0;
  int64_t at = 0, n = 0;
  for (auto _ : state) {
    Check(state, *inc, inc->Feed(token, at++, 1, ++record, false, chunk));
    n++;
  }
  state.SetBytesProcessed(n * static_cast<int64_t>(chunk.size()));
}
BENCHMARK(BM_Live_UnframedRx);

// The text example: PING / GTEMP polling with "#...#" frames and a line feed after each
// reply. Its sequences are never reused, so a new observer takes over every 254 exchanges
// (as a reset would); its creation is part of the figure.
void BM_Live_TextPolling(benchmark::State& state) {
  auto c = Compile(ReadSource("examples/zolva.json")).compiled;
  std::vector<std::string> tx, rx;
  int64_t bytes = 0;
  for (int seq = 1; seq <= 254; seq++) {
    std::string s = std::to_string(seq);
    bool ping = seq % 2 != 0;
    tx.push_back(std::string(ping ? "#PING|" : "#GTEMP|").append(s).append(ping ? "#" : "|2#"));
    rx.push_back(std::string("#ACK|0|").append(s).append(ping ? "|1#\n" : "|231#\n"));
    bytes += static_cast<int64_t>(tx.back().size() + rx.back().size());
  }
  CancelToken token;
  int64_t n = 0, total = 0;
  for (auto _ : state) {
    auto inc = Observer(c);
    uint64_t record = 0;
    for (size_t i = 0; i < tx.size(); i++) {
      auto at = static_cast<int64_t>(i);
      Check(state, *inc, inc->BeginWrite(token, at, 1, record));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, true, tx[i]));
      Check(state, *inc, inc->EndWrite(token, at, 1, true));
      Check(state, *inc, inc->Feed(token, at, 1, ++record, false, rx[i]));
    }
    n += static_cast<int64_t>(tx.size());
    total += bytes;
  }
  Figures(state, n, total);
}
BENCHMARK(BM_Live_TextPolling);

}  // namespace
}  // namespace tw::protocol::bench
