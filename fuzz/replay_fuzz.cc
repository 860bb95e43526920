// Any bytes given as a fixture document, replayed against both example packages, give a
// report and never a crash: a fixed status, the package's hash, budgets respected, a report
// within 1 MiB once graded, and the same report when replayed again.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "protocol/compile.h"
#include "protocol/limits.h"
#include "protocol/replay.h"

using namespace tw::protocol;

namespace {

// A failed check traps, so the fuzzer records the input as a crash.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads the package file under the source tree and traps if it fails to compile, so every input is
// replayed against valid packages.
std::shared_ptr<const Compiled> Example(const char* name) {
  std::ifstream in(std::string(TW_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  CompileResult r = Compile(s.str());
  Check(r.compiled != nullptr);
  return r.compiled;
}

bool IsStatus(const std::string& s) {
  return s == "unverified" || s == "passed" || s == "expectation_failed" || s == "input_error" ||
         s == "runtime_error";
}

// The output-size bound is not checked for input_error reports. Every report must match, byte for
// byte, a second replay of the same fixtures.
void CheckReplay(const std::shared_ptr<const Compiled>& c, const FixtureSet& f) {
  Report r = Replay(tw::CancelToken(), c, f);
  Check(IsStatus(r.status));
  Check(r.engineVersion == "0.1.0");
  Check(r.packageHash == c->hash);
  Check(r.usage.outputBytes <= kRunnerOutputBytes);
  Check(r.usage.inputBytes <= kMaxInputBytes);
  Check(r.results.size() <= kMaxResults);
  Check(r.metrics.size() <= kMaxMeasurements);
  Check(r.usage.transitions <= kMaxRuntimeTransitions);
  Check(r.usage.peakPending <= static_cast<int64_t>(kMaxPending));
  Check(r.usage.peakBuffer <= 2 * c->max_frame);
  std::string json = ReportJson(r);
  if (r.status != "input_error") Check(json.size() <= static_cast<size_t>(kMaxOutputBytes));
  if (r.status == "input_error") {
    Check(!r.diagnostics.empty() && r.diagnostics.back().path == "/events");
  }
  if (r.status == "passed") {
    Check(f.oracle == "independent" && !f.provenance.empty());
    for (const Diagnostic& d : r.diagnostics) Check(d.severity == "warning");
  }
  for (const Result& x : r.results) {
    Check(!x.requestSource.empty());
    if (x.outcome == "pending") Check(x.completedAtMS == 0);
  }
  Check(ReportJson(Replay(tw::CancelToken(), c, f)) == json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Function-local statics compile each package once per process and reuse it for every input.
  static const std::shared_ptr<const Compiled> binary = Example("binary.json");
  static const std::shared_ptr<const Compiled> zolva = Example("zolva.json");
  ParsedFixtures p = ParseFixtures(std::string_view(reinterpret_cast<const char*>(data), size));
  // Inputs the fixture reader rejects are skipped; only parsed fixture sets are replayed.
  if (!p.diagnostics.empty()) return 0;
  CheckReplay(binary, p.fixtures);
  CheckReplay(zolva, p.fixtures);
  return 0;
}
