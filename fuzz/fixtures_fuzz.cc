// Any bytes given to the fixture reader yield either a fixture set or exactly one error
// diagnostic; a fixture set that was read, written again, reads back to the same document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_fields.h"
#include "protocol/fixture.h"
#include "protocol/limits.h"

using namespace tw::protocol;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedFixtures r = ParseFixtures(input);
  if (!r.diagnostics.empty()) {
    Check(r.diagnostics.size() == 1);
    Check(r.diagnostics[0].severity == "error");
    Check(r.diagnostics[0].code == "BAD_SCHEMA" || r.diagnostics[0].code == "LIMIT_EXCEEDED");
    return 0;
  }
  std::string text = tw::ToJson(r.fixtures);
  if (text.size() > kMaxFixtureBytes) return 0;
  ParsedFixtures again = ParseFixtures(text);
  Check(again.diagnostics.empty());
  Check(tw::ToJson(again.fixtures) == text);
  return 0;
}
