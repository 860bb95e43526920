/*
 * Parses a fixture document into a FixtureSet, refusing input above kMaxFixtureBytes before
 * parsing and turning strict-reader or allocation failures into one error diagnostic.
 */
#include "protocol/fixture.h"

#include "protocol/json_tree.h"
#include "protocol/limits.h"
#include "protocol/strict.h"

namespace tw::protocol {

ParsedFixtures ParseFixtures(std::string_view data) {
  ParsedFixtures r;
  if (data.size() > kMaxFixtureBytes) {
    r.diagnostics.push_back(ErrorDiagnostic(kLimitExceeded, "", "fixture JSON exceeds 4MiB"));
    return r;
  }
  try {
    if (Status s = strict(data, r.fixtures); !s.ok()) {
      // A failed strict read may leave a partly filled set, so it is reset to defaults before the
      // diagnostic is added.
      r.fixtures = FixtureSet{};
      r.diagnostics.push_back(ErrorDiagnostic(
          s.message() == kJsonLimitMessage ? kLimitExceeded : kBadSchema, "", s.message()));
    }
  } catch (const std::bad_alloc&) {
    r.fixtures = FixtureSet{};
    r.diagnostics.push_back(
        ErrorDiagnostic(kLimitExceeded, "", "out of memory while reading fixtures"));
  }
  return r;
}

}  // namespace tw::protocol
