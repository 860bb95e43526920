// Offline replay: a fixture set run through the observation runner in virtual time and graded
// against its expectations.
#pragma once

#include <memory>

#include "base/cancel.h"
#include "protocol/compiled.h"
#include "protocol/fixture.h"  // FixtureSet, ParsedFixtures, ParseFixtures
#include "protocol/report.h"

namespace tw::protocol {

// Never fails as a call: every problem, a null package included, is a diagnostic in the
// report, whose status is one of unverified, passed, expectation_failed, input_error and
// runtime_error. The token is polled before every event and every 256 bytes inside one. Any
// number of replays may run at once against the same package.
Report Replay(const CancelToken& token, const std::shared_ptr<const Compiled>& compiled,
              const FixtureSet& fixtures);

}  // namespace tw::protocol
