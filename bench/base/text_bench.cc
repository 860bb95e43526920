// Cost of the per-chunk work of the log: text views, hexadecimal and the time stamp.
#include <benchmark/benchmark.h>

#include <string>

#include "base/gbk.h"
#include "base/hex.h"
#include "base/time_format.h"
#include "base/utf8.h"

namespace tw {
namespace {

// Every generated chunk is cut to exactly this many bytes, and the byte counters use the chunk's
// size.
constexpr size_t kChunk = 4096;

// A received chunk of device text: mostly ASCII lines with some multi-byte characters.
std::string MixedUtf8Chunk() {
  const char* line = "temp=21.5°C status=OK 温度正常 seq=0042\r\n";
  std::string s;
  while (s.size() < kChunk) s += line;
  s.resize(kChunk);  // may cut the last character: the carry-over path is exercised too
  return s;
}

std::string AsciiChunk() {
  std::string s;
  while (s.size() < kChunk) s += "AT+TEMP?\r\nOK +TEMP:21.50\r\n";
  s.resize(kChunk);
  return s;
}

// The encoded line repeats until the chunk is full; the resize to 4096 may split a two-byte GBK
// character, as the UTF-8 chunk may split one.
std::string GbkChunk() {
  auto g = GbkEncode("temp=21.5 状态正常 温度=二十一 seq=0042\r\n");
  std::string s;
  while (s.size() < kChunk) s += *g;
  s.resize(kChunk);
  return s;
}

// Runs one decoder on the same chunk every iteration. pending survives between iterations, so
// bytes carried over from a cut character at the end of one pass are prefixed to the next, as they
// would be for consecutive chunks. out is cleared first so it does not grow.
template <class F>
void RunChunks(benchmark::State& state, const std::string& chunk, F f) {
  std::string pending, out;
  for (auto _ : state) {
    out.clear();
    f(pending, chunk, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not the decoded output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}

void BM_Utf8View_Mixed(benchmark::State& state) {
  RunChunks(state, MixedUtf8Chunk(), DecodeUtf8View);
}
void BM_Utf8View_Ascii(benchmark::State& state) { RunChunks(state, AsciiChunk(), DecodeUtf8View); }
void BM_GbkView_MixedUtf8(benchmark::State& state) {
  RunChunks(state, MixedUtf8Chunk(), DecodeGbkView);
}
void BM_GbkView_Ascii(benchmark::State& state) { RunChunks(state, AsciiChunk(), DecodeGbkView); }
void BM_GbkView_GbkText(benchmark::State& state) { RunChunks(state, GbkChunk(), DecodeGbkView); }

void BM_HexUpper(benchmark::State& state) {
  std::string chunk = MixedUtf8Chunk();
  for (auto _ : state) {
    std::string h = HexUpper(chunk);
    benchmark::DoNotOptimize(h.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}

void BM_GbkEncode(benchmark::State& state) {
  // The text is not trimmed, so it ends on a whole line and no character is split; its byte count
  // is text.size(), slightly above kChunk.
  std::string text;
  while (text.size() < kChunk) text += "temp=21.5 状态正常 温度=二十一 seq=0042\r\n";
  for (auto _ : state) {
    auto r = GbkEncode(text);
    benchmark::DoNotOptimize(r.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}

// Takes the current time on every iteration, unlike BM_FormatRfc3339Local below, which formats one
// time point taken before the loop.
void BM_NowRfc3339Local(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = NowRfc3339Local();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FormatRfc3339Local(benchmark::State& state) {
  SystemTime t = std::chrono::system_clock::now();
  for (auto _ : state) {
    std::string s = FormatRfc3339Local(t);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Everything the log does for one received 4096-byte chunk, apart from locking and storage.
void BM_RecordViews(benchmark::State& state) {
  std::string chunk = MixedUtf8Chunk();
  // Each decoder keeps its own carry-over buffer; sharing one would mix UTF-8 and GBK partial
  // characters.
  std::string utf_pending, gbk_pending;
  for (auto _ : state) {
    std::string time = NowRfc3339Local();
    std::string hex = HexUpper(chunk);
    // text and gbk are fresh strings each iteration, so their allocation is part of the measured
    // cost.
    std::string text, gbk;
    DecodeUtf8View(utf_pending, chunk, text);
    DecodeGbkView(gbk_pending, chunk, gbk);
    benchmark::DoNotOptimize(time.data());
    benchmark::DoNotOptimize(hex.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(gbk.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}

BENCHMARK(BM_Utf8View_Mixed);
BENCHMARK(BM_Utf8View_Ascii);
BENCHMARK(BM_GbkView_MixedUtf8);
BENCHMARK(BM_GbkView_Ascii);
BENCHMARK(BM_GbkView_GbkText);
BENCHMARK(BM_HexUpper);
BENCHMARK(BM_GbkEncode);
BENCHMARK(BM_NowRfc3339Local);
BENCHMARK(BM_FormatRfc3339Local);
BENCHMARK(BM_RecordViews);

}  // namespace
}  // namespace tw
