// Retention of a live report: the newest results, measurements and diagnostics within fixed
// counts and a byte budget, counting what is dropped. Results of pending requests are never
// dropped; their positions are renumbered when dropped entries are removed.
#include <algorithm>
#include <vector>

#include "protocol/incremental.h"
#include "protocol/json_size.h"
#include "protocol/runner.h"

namespace tw::protocol {
namespace {

// Evicted entries are removed from the runner's report once this many have gathered, and
// before the report is measured.
constexpr size_t kPurgeBatch = 256;

// The report's scalar members, without its lists.
Report Head(const Report& r) {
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
  return head;
}

// The length of ReportJson(r), computed from the sizes of its elements: the evidence is
// measured on every call once the report is close to its budget, and writing half a
// megabyte each time would cost more than the observation itself.
int64_t ReportSize(const Report& r) {
  size_t n = ReportJson(Head(r)).size();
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

Report Incremental::view() const {
  const Report& rep = r_->report();
  Report out = Head(rep);
  out.results.reserve(rep.results.size() - goneResults_);
  for (size_t i = 0; i < rep.results.size(); i++)
    if (i >= evicted_.size() || !evicted_[i]) out.results.push_back(rep.results[i]);
  out.metrics.assign(rep.metrics.begin() + static_cast<std::ptrdiff_t>(metricsFrom_),
                     rep.metrics.end());
  out.diagnostics.assign(rep.diagnostics.begin() + static_cast<std::ptrdiff_t>(diagnosticsFrom_),
                         rep.diagnostics.end());
  return out;
}

void Incremental::purge() {
  Report& rep = r_->report();
  for (size_t i = 0; i < metricsFrom_; i++) r_->Recycle(rep.metrics[i]);
  rep.metrics.erase(rep.metrics.begin(),
                    rep.metrics.begin() + static_cast<std::ptrdiff_t>(metricsFrom_));
  rep.diagnostics.erase(rep.diagnostics.begin(),
                        rep.diagnostics.begin() + static_cast<std::ptrdiff_t>(diagnosticsFrom_));
  metricsFrom_ = diagnosticsFrom_ = 0;
  scan_ = 0;
  passed_.clear();
  if (goneResults_ == 0) return;
  std::vector<size_t> moved(rep.results.size(), 0);
  size_t out = 0;
  for (size_t i = 0; i < rep.results.size(); i++) {
    if (i < evicted_.size() && evicted_[i]) {
      // Not yet overwritten: moves below only fill positions already passed.
      r_->Recycle(rep.results[i]);
      continue;
    }
    moved[i] = out;
    if (out != i) rep.results[out] = std::move(rep.results[i]);
    out++;
  }
  rep.results.erase(rep.results.begin() + static_cast<std::ptrdiff_t>(out), rep.results.end());
  for (auto& [seq, p] : r_->pending()) p.index = moved[p.index];
  evicted_.clear();
  goneResults_ = 0;
}

void Incremental::compact() {
  Report& rep = r_->report();
  // Measurements and diagnostics: the newest ones stay.
  size_t metrics = rep.metrics.size() - metricsFrom_;
  if (metrics > kRetainedMeasurements) {
    metricsFrom_ += metrics - kRetainedMeasurements;
    rep.evictedMetrics += metrics - kRetainedMeasurements;
  }
  size_t diagnostics = rep.diagnostics.size() - diagnosticsFrom_;
  if (diagnostics > kRetainedDiagnostics) {
    diagnosticsFrom_ += diagnostics - kRetainedDiagnostics;
    rep.evictedDiagnostics += diagnostics - kRetainedDiagnostics;
  }
  // Results: the oldest of completed requests go until 200 remain; those of pending requests
  // stay however old.
  // The count check runs after every new result once 200 are held: the few pending requests
  // are looked up in a short sorted list rather than marked across every result. The list is
  // taken afresh after purge() renumbers the results.
  auto listPending = [&] {
    pendingAt_.clear();
    for (const auto& [seq, p] : r_->pending()) pendingAt_.push_back(p.index);
    std::sort(pendingAt_.begin(), pendingAt_.end());
  };
  auto pendingAt = [&](size_t i) {
    return std::binary_search(pendingAt_.begin(), pendingAt_.end(), i);
  };
  size_t results = rep.results.size() - goneResults_;
  if (results > kRetainedResults) {
    listPending();
    evicted_.resize(rep.results.size(), false);
    auto evict = [&](size_t i) {
      evicted_[i] = true;
      goneResults_++;
      results--;
      rep.evictedResults++;
    };
    // Results passed while pending are the oldest candidates once their requests end.
    for (auto it = passed_.begin(); it != passed_.end() && results > kRetainedResults;) {
      if (pendingAt(*it)) {
        ++it;
      } else {
        evict(*it);
        it = passed_.erase(it);
      }
    }
    for (; scan_ < rep.results.size() && results > kRetainedResults; scan_++) {
      if (pendingAt(scan_))
        passed_.push_back(scan_);
      else if (!evicted_[scan_])
        evict(scan_);
    }
  }
  if (retained_ <= kRetainedBytes) {
    if (goneResults_ >= kPurgeBatch || metricsFrom_ >= kPurgeBatch ||
        diagnosticsFrom_ >= kPurgeBatch)
      purge();
    return;
  }

  // Over the byte budget: measure the report and drop the oldest evidence, results of
  // completed requests first, then measurements, then diagnostics, until it fits. Drops are
  // sized from the elements' own JSON and checked by measuring again.
  purge();
  for (;;) {
    int64_t size = ReportSize(rep);
    retained_ = size;
    if (size <= kRetainedBytes && rep.results.size() <= kRetainedResults) return;
    int64_t excess = size - kRetainedBytes;
    listPending();
    size_t left = rep.results.size();
    bool dropped = false;
    evicted_.assign(rep.results.size(), false);
    for (size_t i = 0; i < rep.results.size(); i++) {
      if (pendingAt(i)) continue;
      if (excess <= 0 && left <= kRetainedResults) break;
      evicted_[i] = true;
      goneResults_++;
      rep.evictedResults++;
      excess -= static_cast<int64_t>(JsonSize(rep.results[i])) + 1;
      left--;
      dropped = true;
    }
    if (excess > 0 && left <= kRetainedResults) {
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
      metricsFrom_ = m;
      diagnosticsFrom_ = d;
      rep.evictedMetrics += m;
      rep.evictedDiagnostics += d;
      dropped = dropped || m > 0 || d > 0;
    }
    purge();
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
