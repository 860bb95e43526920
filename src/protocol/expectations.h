// Grading a finished replay against the fixture's expectations.
#pragma once

#include "protocol/fixture.h"
#include "protocol/runner.h"

namespace tw::protocol {

// Evaluates every present expectation in order. Each mismatch becomes an
// "EXPECTATION_MISMATCH" error charged to the runner's output budget; an accepted one sets the
// status "expectation_failed", a refused one stops the runner. Returns whether any expectation
// key was present.
bool EvaluateExpectations(Runner& r, const Expectation& expect);

// Two metric lists are equal when each pair has the same shortest round-trip text, which keeps
// -0 apart from 0 and compares exactly what the report shows.
bool SameMetricValues(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace tw::protocol
