// The live observer's calls, accounting and command preparation.
#include "protocol/incremental.h"

#include "protocol/runner.h"

namespace tw::protocol {

tw::Result<std::unique_ptr<Incremental>> NewIncremental(std::shared_ptr<const Compiled> compiled,
                                                        uint64_t generation) {
  if (!compiled || generation == 0)
    return Error("compiled package and nonzero generation required");
  return std::unique_ptr<Incremental>(new Incremental(std::move(compiled), generation));
}

Incremental::Incremental(std::shared_ptr<const Compiled> compiled, uint64_t generation)
    : compiled_(std::move(compiled)), generation_(generation) {
  r_ = std::make_unique<Runner>(compiled_, Runner::Mode::kLive, kStatusObserving, "none");
  r_->set_generation(generation_);
  nextSequence_ = compiled_->p.sequence.min;
}

Incremental::~Incremental() = default;

Status Incremental::Feed(const CancelToken&, int64_t, uint64_t, uint64_t, bool, std::string_view) {
  return Error("not implemented");
}
Status Incremental::Advance(const CancelToken&, int64_t) { return Error("not implemented"); }
void Incremental::Gap(int64_t, std::string_view) {}
Status Incremental::BeginWrite(const CancelToken&, int64_t, uint64_t, uint64_t) {
  return Error("not implemented");
}
Status Incremental::EndWrite(const CancelToken&, int64_t, uint64_t, bool) {
  return Error("not implemented");
}
Report Incremental::Snapshot() const {
  std::lock_guard lock(mu_);
  return r_->report();
}
bool Incremental::Observing() const {
  std::lock_guard lock(mu_);
  return !r_->stopped() && r_->report().status == kStatusObserving;
}
CommandFrame Incremental::Command(std::string_view, bool, int64_t,
                                  const std::map<std::string, int64_t>&, bool,
                                  const CommandValidator&) {
  CommandFrame out;
  out.error = Error("not implemented");
  return out;
}

}  // namespace tw::protocol
