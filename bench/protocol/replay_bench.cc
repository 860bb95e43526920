// Replay and runner figures: the largest fixture the engine accepts, framing and matching on
// long streams, and the peak memory of a maximal replay measured in a child process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json_fields.h"
#include "bench_packages.h"
#include "protocol/compile.h"
#include "protocol/crc.h"
#include "protocol/replay.h"
#include "protocol/runner.h"

namespace tw::protocol::bench {
namespace {

std::shared_ptr<const Compiled> Example(const char* name) {
  return Compile(ReadSource(std::string("examples/") + name)).compiled;
}

std::string WithCrc(std::string f) {
  uint16_t crc = Crc16Modbus(f);
  f += static_cast<char>(crc & 0xFF);
  f += static_cast<char>(crc >> 8);
  return f;
}
std::string TempRequest(int seq) {
  return WithCrc(std::string("\xA5\x5A", 2) + static_cast<char>(seq) + '\x01' + '\x00');
}
std::string TempReply(int seq) {
  return WithCrc(std::string("\xA5\x5A", 2) + static_cast<char>(seq) + '\x81' + '\x02' + '\xE7' +
                 '\x00');
}

// 10000 events and 1 MiB of input. The first 6000 events carry 1000 TEMP exchanges, each frame
// split over three records; the other 4000 carry the rest of the byte budget. With
// frames_only, those are more exchanges (the runner stops at the 1001st request, as its
// budget says); otherwise they are line noise without a header, which every byte of is framed.
std::string MaximalFixture(bool frames_only) {
  FixtureSet f;
  f.provenance = "benchmark";
  f.oracle = "independent";
  uint64_t record = 1;
  int64_t at = 0;
  auto add = [&](bool tx, std::string_view bytes) {
    f.events.push_back(Event{tx ? "tx_observed" : "rx_bytes", at, record++, 1, HexUpper(bytes)});
  };
  auto split3 = [&](bool tx, const std::string& frame) {
    add(tx, frame.substr(0, 2));
    add(tx, frame.substr(2, 3));
    add(tx, frame.substr(5));
  };
  for (int i = 0; i < 1000; i++, at++) {
    split3(true, TempRequest(i % 256));
    split3(false, TempReply(i % 256));
  }
  size_t used = 1000 * 16;
  size_t left = 1048576 - used;
  size_t per = left / 4000;
  std::string chunk;
  if (frames_only) {
    std::string pairs;
    for (int i = 0; pairs.size() < per + 32; i++)
      pairs += TempRequest(i % 256) + TempReply(i % 256);
    chunk = pairs.substr(0, per);
  } else {
    for (size_t i = 0; i < per; i++) chunk += static_cast<char>('0' + i % 64);
  }
  for (int i = 0; i < 4000; i++) add(i % 2 == 0, chunk);
  f.expect.resultCount = 1000;
  return ToJson(f);
}

void ReplayText(benchmark::State& state, const std::string& text) {
  auto c = Example("binary.json");
  for (auto _ : state) {
    ParsedFixtures p = ParseFixtures(text);
    Report r = Replay(CancelToken(), c, p.fixtures);
    benchmark::DoNotOptimize(r);
    state.counters["results"] = static_cast<double>(r.results.size());
    state.counters["inputBytes"] = static_cast<double>(r.usage.inputBytes);
  }
  state.counters["fixtureBytes"] = static_cast<double>(text.size());
}

void BM_ReplayMaximalFixture_Noise(benchmark::State& state) {
  ReplayText(state, MaximalFixture(false));
}
BENCHMARK(BM_ReplayMaximalFixture_Noise)->Unit(benchmark::kMillisecond);

void BM_ReplayMaximalFixture_FramesOnly(benchmark::State& state) {
  ReplayText(state, MaximalFixture(true));
}
BENCHMARK(BM_ReplayMaximalFixture_FramesOnly)->Unit(benchmark::kMillisecond);

// Replay alone, the fixture already parsed.
void BM_ReplayMaximalFixture_ReplayOnly(benchmark::State& state) {
  auto c = Example("binary.json");
  ParsedFixtures p = ParseFixtures(MaximalFixture(false));
  for (auto _ : state) benchmark::DoNotOptimize(Replay(CancelToken(), c, p.fixtures));
}
BENCHMARK(BM_ReplayMaximalFixture_ReplayOnly)->Unit(benchmark::kMillisecond);

// One long stream of request/response frames through a runner: framing, matching,
// correlation, lifecycle and metrics. A runner accepts 1000 requests, so a fresh one takes
// over after each 1000 exchanges; bytes per record as given.
void StreamThroughput(benchmark::State& state, const char* package, std::string (*req)(int),
                      std::string (*rsp)(int)) {
  auto c = Example(package);
  const size_t record_size = static_cast<size_t>(state.range(0));
  std::string tx, rx;
  for (int i = 0; i < 1000; i++) {
    tx += req(i);
    rx += rsp(i);
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    Runner r(c, Runner::Mode::kReplay, "unverified", "");
    r.set_generation(1);
    uint64_t record = 1;
    // Exchanges interleave: each request's records, then its reply's.
    size_t fr = tx.size() / 1000, fs = rx.size() / 1000;
    for (int i = 0; i < 1000; i++) {
      for (size_t o = 0; o < fr; o += record_size)
        r.Feed(true, record++,
               std::string_view(tx).substr(i * fr + o, std::min(record_size, fr - o)));
      for (size_t o = 0; o < fs; o += record_size)
        r.Feed(false, record++,
               std::string_view(rx).substr(i * fs + o, std::min(record_size, fs - o)));
    }
    if (r.stopped() || r.report().results.size() != 1000) state.SkipWithError("runner stopped");
    bytes += static_cast<int64_t>(tx.size() + rx.size());
  }
  state.SetBytesProcessed(bytes);
}

void BM_StreamBinary(benchmark::State& state) {
  StreamThroughput(state, "binary.json", TempRequest, TempReply);
}
BENCHMARK(BM_StreamBinary)->Arg(4096)->Arg(3);

std::string ZolvaRequest(int i) { return "#GTEMP|" + std::to_string(1 + i % 254) + "|1#"; }
std::string ZolvaReply(int i) { return "#ACK|0|" + std::to_string(1 + i % 254) + "|920#\n"; }
void BM_StreamZolva(benchmark::State& state) {
  // Sequences never repeat under "never", so only the first 254 exchanges are distinct; the
  // package is copied with reuse "completed" for the stream.
  std::string doc = ReadSource("examples/zolva.json");
  size_t at = doc.find("\"never\"");
  doc.replace(at, 7, "\"completed\"");
  auto c = Compile(doc).compiled;
  std::string tx, rx;
  std::vector<size_t> txo{0}, rxo{0};
  for (int i = 0; i < 1000; i++) {
    tx += ZolvaRequest(i);
    rx += ZolvaReply(i);
    txo.push_back(tx.size());
    rxo.push_back(rx.size());
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    Runner r(c, Runner::Mode::kReplay, "unverified", "");
    r.set_generation(1);
    uint64_t record = 1;
    for (int i = 0; i < 1000; i++) {
      r.Feed(true, record++, std::string_view(tx).substr(txo[i], txo[i + 1] - txo[i]));
      r.Feed(false, record++, std::string_view(rx).substr(rxo[i], rxo[i + 1] - rxo[i]));
    }
    if (r.stopped() || r.report().results.size() != 1000) state.SkipWithError("runner stopped");
    bytes += static_cast<int64_t>(tx.size() + rx.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StreamZolva);

// Framing alone on a long stream of frames too large to match: 262-byte frames of the binary
// example (the largest its length byte declares), fed in 4096-byte records; the frames are
// rejected by checksum, which is one warning each, so a fresh runner takes over every 900.
void BM_FramingLargeFrames(benchmark::State& state) {
  auto c = Example("binary.json");
  std::string frame = std::string("\xA5\x5A\x00\x01\xFF", 5) + std::string(257, '\x11');
  std::string stream;
  for (int i = 0; i < 900; i++) stream += frame;
  int64_t bytes = 0;
  for (auto _ : state) {
    Runner r(c, Runner::Mode::kReplay, "unverified", "");
    r.set_generation(1);
    uint64_t record = 1;
    for (size_t o = 0; o < stream.size(); o += 4096)
      r.Feed(false, record++, std::string_view(stream).substr(o, 4096));
    if (r.stopped()) state.SkipWithError("runner stopped");
    bytes += static_cast<int64_t>(stream.size());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FramingLargeFrames);

// Peak resident memory of a process that parses and replays the maximal fixture, measured by
// getrusage in a child so the benchmark's own allocations do not count.
void BM_ReplayMaximalFixturePeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      rusage before{};
      getrusage(RUSAGE_SELF, &before);
      std::string text = MaximalFixture(false);
      auto c = Example("binary.json");
      ParsedFixtures p = ParseFixtures(text);
      Report r = Replay(CancelToken(), c, p.fixtures);
      benchmark::DoNotOptimize(r);
      rusage after{};
      getrusage(RUSAGE_SELF, &after);
      long kb[2] = {before.ru_maxrss, after.ru_maxrss};
      (void)!write(fds[1], kb, sizeof kb);
      _exit(0);
    }
    close(fds[1]);
    long kb[2] = {0, 0};
    (void)!read(fds[0], kb, sizeof kb);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    state.counters["peakMiB"] = static_cast<double>(kb[1]) / 1024.0;
    state.counters["forkBaseMiB"] = static_cast<double>(kb[0]) / 1024.0;
  }
}
BENCHMARK(BM_ReplayMaximalFixturePeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::protocol::bench
