/*
 * Times the protocol compiler and the strict reader with Google Benchmark: Compile on a generated
 * maximal package and on an example source, and strict() reading a package or a generated fixture
 * document. Two benchmarks run their input once outside the timed loop and skip with its message
 * if it is rejected, so only the success path is measured.
 */
#include <benchmark/benchmark.h>

#include "bench_packages.h"
#include "protocol/compile.h"
#include "protocol/strict.h"

namespace tw::protocol {
namespace {

void BM_CompileMaximalPackage(benchmark::State& state) {
  std::string doc = bench::MaximalPackage();
  // This untimed compile confirms the package compiles before any timing starts.
  CompileResult first = Compile(doc);
  if (!first.compiled) {
    state.SkipWithError(first.diagnostics[0].message.c_str());
    return;
  }
  for (auto _ : state) {
    CompileResult r = Compile(doc);
    benchmark::DoNotOptimize(r.compiled);
  }
  // Bytes are iterations times the document size, so the reported rate is input bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["package_bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_CompileMaximalPackage)->Unit(benchmark::kMillisecond);

void BM_CompileExample(benchmark::State& state) {
  std::string doc = bench::ReadSource("examples/zolva.json");
  for (auto _ : state) benchmark::DoNotOptimize(Compile(doc).compiled);
}
BENCHMARK(BM_CompileExample)->Unit(benchmark::kMicrosecond);

// The strict reader alone on the maximal package.
void BM_StrictPackage(benchmark::State& state) {
  std::string doc = bench::MaximalPackage();
  for (auto _ : state) {
    Package p;
    benchmark::DoNotOptimize(strict(doc, p).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictPackage)->Unit(benchmark::kMillisecond);

// The strict reader on a large fixture document (about 4 MiB, the fixture limit, within the
// node limit).
void BM_StrictFixture(benchmark::State& state) {
  std::string doc = R"({"provenance":"bench","oracle":"none","events":[)";
  std::string hex;
  // Ten copies of the 18-character hex string give 180 hex characters per event.
  for (int k = 0; k < 10; k++) hex += "A55A008102E70020FC";
  // Event i gets atMS i and recordID i+1, so event 0 has atMS 0 and recordID 1, and both rise by
  // one per event.
  for (int i = 0; i < 16000; i++) {
    if (i) doc += ',';
    doc += R"({"kind":"rx_bytes","atMS":)" + std::to_string(i) + R"(,"recordID":)" +
           std::to_string(i + 1) + R"(,"generation":1,"hex":")" + hex + "\"}";
  }
  doc += R"(],"expect":{"resultCount":1,"metricValues":[23.1,1e-3]}})";
  FixtureSet check;
  if (Status s = strict(doc, check); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  for (auto _ : state) {
    // A fresh FixtureSet per iteration means each read starts from an empty target.
    FixtureSet f;
    benchmark::DoNotOptimize(strict(doc, f).ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictFixture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tw::protocol
