// Staging (compile, replay, three flushed publishes), listing a page of a large store, and
// reading and writing a report of the largest size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "store/records.h"
#include "store/store.h"

namespace {

using tw::store::Store;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Package() { return ReadFile(std::string(TW_SOURCE_DIR) + "/examples/binary.json"); }

std::string Fixtures(const std::string& provenance) {
  boost::json::value v =
      boost::json::parse(ReadFile(std::string(TW_SOURCE_DIR) + "/examples/binary.fixtures.json"));
  if (!provenance.empty()) v.as_object()["provenance"] = provenance;
  return boost::json::serialize(v);
}

// A fresh store directory under the system temp directory, removed at the end.
struct TempStore {
  TempStore() {
    const char* tmp = std::getenv("TMPDIR");
    base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tw-store-bench-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    auto s = Store::New(base + "/protocol-packages");
    if (!s.ok()) std::abort();
    store = std::move(s.value());
  }
  ~TempStore() {
    store.reset();
    std::string cmd = "rm -rf '" + base + "'";
    (void)std::system(cmd.c_str());
  }
  std::string base;
  std::unique_ptr<Store> store;
};

// A new candidate each time: compile, parse, replay, canonical report, lock, three
// publishes each with a file flush and a directory flush.
void BM_StageNew(benchmark::State& state) {
  TempStore t;
  const std::string pkg = Package();
  int i = 0;
  std::vector<std::string> fixtures;
  for (int k = 0; k < 4096; k++) fixtures.push_back(Fixtures("bench source " + std::to_string(k)));
  for (auto _ : state) {
    auto c = t.store->Stage(tw::CancelToken::Background(), pkg, fixtures[i++ % fixtures.size()]);
    if (!c.ok()) state.SkipWithError(c.message().c_str());
  }
}
BENCHMARK(BM_StageNew)->Unit(benchmark::kMillisecond);

// The same inputs again: every file is found byte-equal and only the directory is flushed.
void BM_StageAgain(benchmark::State& state) {
  TempStore t;
  const std::string pkg = Package(), fx = Fixtures("");
  (void)t.store->Stage(tw::CancelToken::Background(), pkg, fx);
  for (auto _ : state) {
    auto c = t.store->Stage(tw::CancelToken::Background(), pkg, fx);
    if (!c.ok()) state.SkipWithError(c.message().c_str());
  }
}
BENCHMARK(BM_StageAgain)->Unit(benchmark::kMillisecond);

// A page of 100 among 1,000 candidates: 1,000 trash checks, 100 verified inspections.
void BM_ListPage(benchmark::State& state) {
  TempStore t;
  const std::string pkg = Package();
  for (int k = 0; k < 1000; k++) {
    auto c = t.store->Stage(tw::CancelToken::Background(), pkg,
                            Fixtures("bench source " + std::to_string(k)));
    if (!c.ok()) {
      state.SkipWithError(c.message().c_str());
      return;
    }
  }
  std::string cursor;
  for (auto _ : state) {
    auto page = t.store->List(cursor, 100);
    if (!page.ok() || page->Items.size() != 100) {
      state.SkipWithError("listing failed");
      break;
    }
    // Walk the pages so every candidate is inspected in turn.
    cursor = page->NextCursor;
  }
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMillisecond);

// A report of the replay's largest size: 2,000 measurements of int16 x 0.1 (one in eight of
// them is where an inexact number reader goes wrong), 1,000 results, one mismatch diagnostic.
tw::store::ReportArtifact LargeArtifact() {
  tw::store::ReportArtifact a;
  a.PackageHash = std::string(64, 'a');
  a.FixtureHash = std::string(64, 'b');
  a.EngineVersion = "0.1.0";
  a.Oracle = "independent";
  a.Provenance = "bench";
  a.Expectations.ResultCount = 1000;
  tw::protocol::Report& r = a.Report;
  r.status = "passed";
  r.packageHash = a.PackageHash;
  for (int i = 0; i < 1000; i++) {
    tw::protocol::Result x;
    x.startedAtMS = 10 * i;
    x.completedAtMS = 10 * i + 1;
    x.command = "READ";
    x.sequence = i % 256;
    x.generation = 1;
    x.state = "done";
    x.outcome = "success";
    x.fields = {{"seq", std::to_string(i % 256)}, {"cmd", "129"}, {"value", std::to_string(i)}};
    x.requestSource = {{static_cast<uint64_t>(2 * i + 1), 0, 7}};
    x.responseSource = {{static_cast<uint64_t>(2 * i + 2), 0, 9}};
    r.results.push_back(std::move(x));
  }
  for (int i = 0; i < 2000; i++) {
    tw::protocol::Measurement m;
    m.atMS = 10 * i + 1;
    m.command = "READ";
    m.sequence = i % 256;
    m.generation = 1;
    m.value = static_cast<double>(i * 31 % 65536 - 32768) * 0.1;
    m.unit = "°C";
    m.series = "temperature";
    m.source = {{static_cast<uint64_t>(2 * i + 2), 5, 7}};
    r.metrics.push_back(std::move(m));
  }
  tw::protocol::Diagnostic d;
  d.expected = "[20.400000000000002,-0,1e+21]";
  d.actual = "[20.4,0,1e+21]";
  d.severity = "error";
  d.code = "EXPECTATION_MISMATCH";
  d.message = "metric values mismatch";
  r.diagnostics.push_back(d);
  return a;
}

// Reading a stored report back (what every inspection does after the hash check).
void BM_DecodeLargeReport(benchmark::State& state) {
  const std::string bytes = tw::store::CanonicalJson(LargeArtifact());
  for (auto _ : state) {
    tw::store::ReportArtifact a;
    if (!tw::store::decodeArtifact(bytes, a)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeLargeReport)->Unit(benchmark::kMillisecond);

// Writing it (what staging hashes and publishes).
void BM_EncodeLargeReport(benchmark::State& state) {
  const tw::store::ReportArtifact a = LargeArtifact();
  size_t n = 0;
  for (auto _ : state) {
    std::string bytes = tw::store::CanonicalJson(a);
    n = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_EncodeLargeReport)->Unit(benchmark::kMillisecond);

}  // namespace
