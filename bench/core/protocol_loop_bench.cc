// A protocol loop against the simulated binary device with the passive observer enabled:
// TEMP every 10 ms for PROTOCOL_LOOP_SECONDS (default 60), the observer's state read every
// 500 ms as the protocol view does. Counts every request's final outcome across retention,
// observation gaps and other warnings, and the process's CPU time over the run. Targets: no
// gap, every request "success", CPU at most 5% of one core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "core/manager.h"
#include "protocol/compile.h"

namespace tw::core {
namespace {

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t Seconds() {
  const char* s = std::getenv("PROTOCOL_LOOP_SECONDS");
  int64_t n = s ? std::atoll(s) : 60;
  return n > 0 ? n : 60;
}

void BM_ProtocolLoop10ms(benchmark::State& state) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/examples/binary.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto compiled = protocol::Compile(ss.str()).compiled;
  if (!compiled) {
    state.SkipWithError("example package does not compile");
    return;
  }
  const int64_t count = Seconds() * 100;
  for (auto _ : state) {
    Manager m;
    Config c;
    c.Kind = "sim-binary";
    std::string id = *m.CreateSession(c);
    if (!m.Connect(id).ok()) return state.SkipWithError("connect failed");
    auto enabled =
        m.EnableProtocol(id, std::string(64, 'c'), compiled, m.SessionSnapshot(id)->Generation);
    if (!enabled.ok()) return state.SkipWithError(enabled.message().c_str());

    ProtocolCommandRequest r;
    r.SessionID = id;
    r.Generation = enabled->Generation;
    r.PackageHash = enabled->PackageHash;
    r.InstanceID = enabled->InstanceID;
    r.Command = "TEMP";
    r.SeqMode = "auto";
    r.Format = "hex";
    auto preview = m.PreviewProtocolCommand(r);
    if (!preview.ok()) return state.SkipWithError(preview.message().c_str());
    r.PreviewToken = preview->PreviewToken;

    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto loop = m.StartProtocolLoop(r, 10, count);
    if (!loop.ok()) return state.SkipWithError(loop.message().c_str());

    // Outcome by the request's first TX record: results survive retention between reads.
    std::map<uint64_t, std::string> outcomes;
    // Milliseconds from a request's start (its write) to its answer, for completed requests.
    std::map<uint64_t, int64_t> latencies;
    // Every warning seen, once (by code, message and first source record), across retention.
    std::set<std::tuple<std::string, std::string, uint64_t>> seen;
    core::ProtocolState last;
    int64_t readErrors = 0;
    auto read = [&] {
      auto st = m.ProtocolState(id);
      if (!st.ok()) {
        readErrors++;
        return;
      }
      for (const auto& res : st->Report.results)
        if (!res.requestSource.empty()) {
          outcomes[res.requestSource[0].recordID] = res.outcome.empty() ? res.state : res.outcome;
          if (res.completedAtMS > 0)
            latencies[res.requestSource[0].recordID] = res.completedAtMS - res.startedAtMS;
        }
      for (const auto& d : st->Report.diagnostics)
        seen.insert({d.code, d.message, d.source.empty() ? 0 : d.source[0].recordID});
      last = std::move(*st);
    };
    core::ProtocolLoopState ls;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      read();
      auto l = m.ProtocolLoopState(id);
      if (l.ok()) ls = *l;
      if (ls.Status != "running" && ls.Status != "stopping") break;
    }
    // Let the last answers arrive and the last deadline pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;

    int64_t success = 0, gaps = 0, warnings = 0;
    std::map<std::string, int64_t> others, kinds;
    for (const auto& [rec, outcome] : outcomes) {
      success += outcome == "success";
      if (outcome != "success") others[outcome]++;
    }
    for (const auto& d : last.Report.diagnostics) {
      warnings++;
      gaps += d.code == "OBSERVATION_GAP";
    }
    for (const auto& [code, message, rec] : seen) kinds[code + ": " + message]++;
    std::vector<int64_t> lat;
    for (const auto& [rec, ms] : latencies) lat.push_back(ms);
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) {
      return lat.empty() ? 0.0
                         : static_cast<double>(lat[static_cast<size_t>(q * (lat.size() - 1))]);
    };
    // What the requests that did not end in "success" ended as, and every warning seen.
    std::string detail;
    for (const auto& [outcome, n] : others) detail += "; " + std::to_string(n) + " " + outcome;
    for (const auto& [kind, n] : kinds) detail += "; " + std::to_string(n) + "x " + kind;
    state.counters["writes_sent"] = static_cast<double>(ls.SentCount);
    state.counters["requests"] = static_cast<double>(outcomes.size());
    state.counters["success"] = static_cast<double>(success);
    state.counters["gaps"] = static_cast<double>(gaps);
    state.counters["warnings"] =
        static_cast<double>(warnings + static_cast<int64_t>(last.Report.evictedDiagnostics));
    state.counters["answer_ms_p50"] = pct(0.5);
    state.counters["answer_ms_p99"] = pct(0.99);
    state.counters["answer_ms_max"] = pct(1.0);
    state.counters["read_errors"] = static_cast<double>(readErrors);
    state.counters["wall_s"] = wall;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.SetLabel(ls.Status + " (" + ls.Message + "); observer " + last.Status + detail);
  }
}
BENCHMARK(BM_ProtocolLoop10ms)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tw::core
