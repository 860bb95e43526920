#include "protocol/replay.h"

namespace tw::protocol {

Report Replay(const CancelToken&, const std::shared_ptr<const Compiled>& compiled,
              const FixtureSet&) {
  Report r;
  r.status = kStatusInputError;
  if (compiled) r.packageHash = compiled->hash;
  r.diagnostics.push_back(ErrorDiagnostic(kBadSchema, "", "replay not available"));
  return r;
}

}  // namespace tw::protocol
