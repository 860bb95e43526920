// Runner throughput on the binary example's own small frames: 7-byte TEMP requests and 9-byte
// temperature replies, each frame one record, as a polling device produces them. Per-exchange
// costs (records, maps, lookups) dominate here, not the bytes.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_packages.h"
#include "protocol/codec.h"
#include "protocol/compile.h"
#include "protocol/crc.h"
#include "protocol/limits.h"
#include "protocol/runner.h"

namespace tw::protocol::bench {
namespace {

// A runner accepts this many requests before its result budget stops it.
constexpr int kExchanges = static_cast<int>(kMaxResults);

std::string WithCrc(std::string f) {
  uint16_t crc = Crc16Modbus(f);
  f += static_cast<char>(crc & 0xFF);
  f += static_cast<char>(crc >> 8);
  return f;
}

struct Stream {
  std::shared_ptr<const Compiled> c;
  std::vector<std::string> requests, replies;  // one per exchange
  int64_t bytes = 0;                           // of one pass over every exchange
};

const Stream& SmallFrames() {
  static const Stream s = [] {
    Stream s;
    s.c = Compile(ReadSource("examples/binary.json")).compiled;
    for (int i = 0; i < kExchanges; i++) {
      auto seq = static_cast<char>(i % 256);
      // Temperatures vary so the metric values and field texts do too.
      int tenths = 200 + i % 100;
      s.requests.push_back(WithCrc(std::string("\xA5\x5A", 2) + seq + '\x01' + '\x00'));
      s.replies.push_back(WithCrc(std::string("\xA5\x5A", 2) + seq + '\x81' + '\x02' +
                                  static_cast<char>(tenths & 0xFF) +
                                  static_cast<char>(tenths >> 8)));
      s.bytes += static_cast<int64_t>(s.requests.back().size() + s.replies.back().size());
    }
    return s;
  }();
  return s;
}

void Figures(benchmark::State& state, int64_t exchanges, int64_t bytes) {
  state.SetBytesProcessed(bytes);
  state.counters["perExchange"] = benchmark::Counter(
      static_cast<double>(exchanges), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The codec's share of the work: checksum, then every rule of the frame's direction tried and
// the single match decoded into field texts, on frames already cut out of the stream. The
// runner has no hook that stops after matching, so this calls the codec the way it does.
void BM_SmallFrames_ChecksumAndMatch(benchmark::State& state) {
  const Stream& s = SmallFrames();
  const Compiled& c = *s.c;
  std::vector<std::string> texts;
  int64_t n = 0;
  auto one = [&](const std::string& frame, const auto& rules) {
    if (!checkCRC(c, frame)) state.SkipWithError("checksum");
    int found = -1;
    for (size_t k = 0; k < rules.size(); k++)
      if (MatchesRule(c, frame, rules[k])) found = static_cast<int>(k);
    if (found < 0 || !DecodeTexts(c, frame, rules[static_cast<size_t>(found)], &texts))
      state.SkipWithError("no match");
    benchmark::DoNotOptimize(texts);
  };
  for (auto _ : state) {
    for (int i = 0; i < kExchanges; i++) {
      one(s.requests[static_cast<size_t>(i)], c.command_rules);
      one(s.replies[static_cast<size_t>(i)], c.response_rules);
    }
    n += kExchanges;
  }
  Figures(state, n, n / kExchanges * s.bytes);
}
BENCHMARK(BM_SmallFrames_ChecksumAndMatch);

// Everything a replay does with the stream: per exchange the clock advances 1 ms, the request
// and then its reply are fed as one record each, so each exchange is framed, checked, matched,
// correlated, stepped through the lifecycle twice and yields one result and one measurement.
// A fresh runner takes over after each 1000 exchanges, where the result budget stops one;
// its construction is part of the figure. Arg 1 runs the runner in live mode.
// The figure depends on the heap's state: when glibc has trimmed the heap top after a runner,
// the next one page-faults its records in again (230 faults, several microseconds each on a
// virtual machine). Run it on its own (--benchmark_filter=FullProcessing) to compare builds.
void BM_SmallFrames_FullProcessing(benchmark::State& state) {
  const Stream& s = SmallFrames();
  const auto mode = state.range(0) ? Runner::Mode::kLive : Runner::Mode::kReplay;
  int64_t n = 0;
  for (auto _ : state) {
    Runner r(s.c, mode, "unverified", "");
    r.set_generation(1);
    uint64_t record = 1;
    for (int i = 0; i < kExchanges; i++) {
      r.Advance(i);
      r.Feed(true, record++, s.requests[static_cast<size_t>(i)]);
      r.Feed(false, record++, s.replies[static_cast<size_t>(i)]);
    }
    const Report& rep = r.report();
    if (r.stopped() || rep.results.size() != static_cast<size_t>(kExchanges) ||
        rep.metrics.size() != static_cast<size_t>(kExchanges) || !rep.diagnostics.empty())
      state.SkipWithError("runner did not accept every exchange");
    benchmark::DoNotOptimize(rep);
    n += kExchanges;
  }
  Figures(state, n, n / kExchanges * s.bytes);
}
BENCHMARK(BM_SmallFrames_FullProcessing)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tw::protocol::bench
