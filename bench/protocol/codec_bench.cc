/*
 * Measures the protocol codec on compiled example packages: encoding one command into a frame, and
 * decoding one fixed received frame, in binary and text form. Each benchmark compiles its package
 * once before timing, skips with an error when compiling gives no package, and reports one item
 * per iteration. The two binary decode benchmarks use the same frame: one checks the checksum and
 * tries every compiled response rule, and the other decodes through the first declared response's
 * field list.
 */
#include <benchmark/benchmark.h>

#include "base/hex.h"
#include "bench_packages.h"
#include "protocol/codec.h"
#include "protocol/compile.h"

namespace tw::protocol {
namespace {

// Returns a null pointer when compiling fails; every caller checks for that before timing.
std::shared_ptr<const Compiled> Example(const char* name) {
  return Compile(bench::ReadSource(std::string("examples/") + name + ".json")).compiled;
}

void BM_EncodeBinary(benchmark::State& state) {
  auto c = Example("binary");
  if (!c) return state.SkipWithError("example does not compile");
  // TEMP is encoded with no arguments.
  const std::map<std::string, int64_t> args;
  int64_t seq = 0;
  for (auto _ : state) {
    EncodeResult r = Encode(*c, "TEMP", seq, args);
    benchmark::DoNotOptimize(r.frame.data());
    // The sequence cycles through 0 to 255, so consecutive frames differ in their sequence value.
    seq = (seq + 1) & 0xFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeBinary);

void BM_EncodeText(benchmark::State& state) {
  auto c = Example("zolva");
  if (!c) return state.SkipWithError("example does not compile");
  const std::map<std::string, int64_t> args = {{"index", 2}};
  for (auto _ : state) {
    EncodeResult r = Encode(*c, "GTEMP", 17, args);
    benchmark::DoNotOptimize(r.frame.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeText);

// One received frame: checksum, then every response rule of the package (as the runner does).
void BM_DecodeBinaryResponse(benchmark::State& state) {
  auto c = Example("binary");
  if (!c) return state.SkipWithError("example does not compile");
  // The frame is a fixed hex constant decoded once, outside the timed loop.
  std::string frame = *HexDecode("A55A008102E70020FC");
  // One output map is reused across rules and iterations rather than rebuilt.
  FieldMap out;
  for (auto _ : state) {
    bool crc = checkCRC(*c, frame);
    size_t matches = 0;
    // Adds one for each rule that DecodeRule reports as decoded.
    for (const ResponseRule& rule : c->response_rules) matches += DecodeRule(*c, frame, rule, &out);
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeBinaryResponse);

// The same through decode with the declared field list, which resolves the fields each call.
void BM_DecodeBinaryResponseDeclared(benchmark::State& state) {
  auto c = Example("binary");
  if (!c) return state.SkipWithError("example does not compile");
  std::string frame = *HexDecode("A55A008102E70020FC");
  // Uses the package's first declared response and its declared size.
  const Response& rsp = c->p.responses[0];
  for (auto _ : state) {
    auto m = decode(*c, frame, rsp.fields, rsp.size);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeBinaryResponseDeclared);

void BM_DecodeTextResponse(benchmark::State& state) {
  auto c = Example("zolva");
  if (!c) return state.SkipWithError("example does not compile");
  std::string frame = "#ACK|0|17|231#";
  FieldMap out;
  for (auto _ : state) {
    size_t matches = 0;
    for (const ResponseRule& rule : c->response_rules) matches += DecodeRule(*c, frame, rule, &out);
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeTextResponse);

}  // namespace
}  // namespace tw::protocol
