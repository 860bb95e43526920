// The shipped example packages pass their own fixtures.
#include <gtest/gtest.h>

#include "protocol/compile.h"
#include "protocol/replay.h"
#include "test_packages.h"

namespace tw::protocol {
namespace {

using testing::ReadSourceFile;

// The parameter is an example name; each name is read as examples/<name>.json plus
// examples/<name>.fixtures.json.
class ExampleReplay : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleReplay, Passes) {
  std::string name = GetParam();
  CompileResult c = Compile(ReadSourceFile("examples/" + name + ".json"));
  // diagnostics[0] is streamed only when the assertion fails, that is, when the list is non-empty.
  ASSERT_TRUE(c.diagnostics.empty()) << c.diagnostics[0].message;
  ParsedFixtures f = ParseFixtures(ReadSourceFile("examples/" + name + ".fixtures.json"));
  ASSERT_TRUE(f.diagnostics.empty()) << f.diagnostics[0].message;
  // Replayed with a default CancelToken; the report must carry the compiled package's hash and no
  // diagnostics.
  Report r = Replay(CancelToken(), c.compiled, f.fixtures);
  EXPECT_EQ(r.status, "passed") << ReportJson(r);
  EXPECT_EQ(r.packageHash, c.compiled->hash);
  EXPECT_EQ(r.engineVersion, "0.1.0");
  EXPECT_EQ(r.oracle, "independent");
  EXPECT_TRUE(r.diagnostics.empty()) << ReportJson(r);
}

// Each listed name runs as a separate test case.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleReplay, ::testing::Values("binary", "zolva"));

}  // namespace
}  // namespace tw::protocol
