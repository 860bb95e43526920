// Staging (compile, replay, three flushed publishes) and listing a page of a large store.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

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

}  // namespace
