// Retention of a live report: the newest results, measurements and diagnostics within fixed
// counts and a byte budget, counting what is dropped. Results of pending requests are never
// dropped; their positions are renumbered.
#include <algorithm>
#include <vector>

#include "protocol/incremental.h"
#include "protocol/json_size.h"
#include "protocol/runner.h"

namespace tw::protocol {
namespace {

template <class T>
void DropOldest(std::vector<T>& v, size_t keep, uint64_t& evicted) {
  if (v.size() <= keep) return;
  size_t n = v.size() - keep;
  v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  evicted += n;
}

// The length of ReportJson(r), computed from the sizes of its elements: the evidence is
// measured on every call once the report is close to its budget, and writing half a
// megabyte each time would cost more than the observation itself.
int64_t ReportSize(const Report& r) {
  Report head;
  head.evictedResults = r.evictedResults;
  head.evictedMetrics = r.evictedMetrics;
  head.evictedDiagnostics = r.evictedDiagnostics;
  head.observerState = r.observerState;
  head.engineVersion = r.engineVersion;
  head.packageHash = r.packageHash;
  head.status = r.status;
  head.oracle = r.oracle;
  head.detailsOmitted = r.detailsOmitted;
  head.usage = r.usage;
  size_t n = ReportJson(head).size();
  auto commas = [](size_t count) { return count ? count - 1 : 0; };
  if (!r.detailsOmitted) {
    for (const Result& x : r.results) n += JsonSize(x);
    n += commas(r.results.size());
    if (!r.metrics.empty()) n += JsonSize(r.metrics) - 2;
  }
  for (const Diagnostic& d : r.diagnostics) n += JsonSize(d);
  n += commas(r.diagnostics.size());
  return static_cast<int64_t>(n);
}

}  // namespace

void Incremental::compact() {
  Report& rep = r_->report();
  auto& pending = r_->pending();
  DropOldest(rep.metrics, kRetainedMeasurements, rep.evictedMetrics);
  DropOldest(rep.diagnostics, kRetainedDiagnostics, rep.evictedDiagnostics);

  // Results: the newest ones and those of pending requests stay.
  std::vector<bool> live(rep.results.size(), false);
  for (const auto& [seq, p] : pending) live[p.index] = true;
  auto compactResults = [&](const std::vector<bool>& keep) {
    std::vector<size_t> moved(rep.results.size(), 0);
    size_t out = 0;
    for (size_t i = 0; i < rep.results.size(); i++) {
      if (!keep[i]) continue;
      moved[i] = out;
      if (out != i) rep.results[out] = std::move(rep.results[i]);
      out++;
    }
    rep.evictedResults += rep.results.size() - out;
    rep.results.erase(rep.results.begin() + static_cast<std::ptrdiff_t>(out), rep.results.end());
    for (auto& [seq, p] : pending) p.index = moved[p.index];
  };
  if (rep.results.size() > kRetainedResults) {
    std::vector<bool> keep = live;
    size_t kept = 0;
    for (size_t i = 0; i < keep.size(); i++) {
      if (i + kRetainedResults >= keep.size()) keep[i] = true;
      kept += keep[i];
    }
    for (size_t i = 0; i < keep.size() && kept > kRetainedResults; i++) {
      if (keep[i] && !live[i]) {
        keep[i] = false;
        kept--;
      }
    }
    compactResults(keep);
  }
  if (retained_ <= kRetainedBytes) return;

  // Over the byte budget: measure the report and drop the oldest evidence, results of
  // completed requests first, then measurements, then diagnostics, until it fits. Drops are
  // sized from the elements' own JSON and checked by measuring again.
  for (;;) {
    int64_t size = ReportSize(rep);
    retained_ = size;
    if (size <= kRetainedBytes && rep.results.size() <= kRetainedResults) return;
    int64_t excess = size - kRetainedBytes;
    std::vector<bool> keep(rep.results.size(), true);
    std::vector<bool> busy(rep.results.size(), false);
    for (const auto& [seq, p] : pending) busy[p.index] = true;
    size_t results = rep.results.size();
    bool dropped = false;
    for (size_t i = 0; i < keep.size(); i++) {
      if (busy[i]) continue;
      if (excess <= 0 && results <= kRetainedResults) break;
      keep[i] = false;
      excess -= static_cast<int64_t>(JsonSize(rep.results[i])) + 1;
      results--;
      dropped = true;
    }
    if (dropped) compactResults(keep);
    if (excess > 0 && results <= kRetainedResults) {
      size_t m = 0;
      while (excess > 0 && m < rep.metrics.size()) {
        excess -= static_cast<int64_t>(JsonSize(std::vector<Measurement>{rep.metrics[m]})) - 1;
        m++;
      }
      size_t d = 0;
      while (excess > 0 && m == rep.metrics.size() && d < rep.diagnostics.size()) {
        excess -= static_cast<int64_t>(JsonSize(rep.diagnostics[d])) + 1;
        d++;
      }
      DropOldest(rep.metrics, rep.metrics.size() - m, rep.evictedMetrics);
      DropOldest(rep.diagnostics, rep.diagnostics.size() - d, rep.evictedDiagnostics);
      dropped = dropped || m > 0 || d > 0;
    }
    if (!dropped) break;
  }

  // Nothing left to evict: the live evidence alone exceeds the budget.
  r_->Fail(kLimitExceeded, "active evidence exceeds observation retention budget");
  for (Result& x : rep.results) {
    x.fields.clear();
    x.fieldsOmitted = true;
    if (x.requestSource.size() > 1) x.requestSource.resize(1);
    if (x.responseSource.size() > 1) x.responseSource.resize(1);
  }
  retained_ = 0;
}

}  // namespace tw::protocol
