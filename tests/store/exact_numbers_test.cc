// Stored reports read back with the numbers they were written with: decoding a report file and
// writing it again gives the same bytes, and every double the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "store/records.h"

namespace tw::store {
namespace {

// Compares the stored representation, so -0.0 and 0.0 count as different, although == treats them
// as equal.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ExactNumbersTest, ReportFileReadsBackByteForByte) {
  ReportArtifact a;
  a.PackageHash = std::string(64, 'a');
  a.FixtureHash = std::string(64, 'b');
  a.EngineVersion = "0.1.0";
  a.Oracle = "independent";
  a.Provenance = "numbers";
  a.Expectations.ResultCount = 0;
  a.Report.status = "passed";
  a.Report.packageHash = a.PackageHash;
  std::vector<double> values;
  // 65536 values of the form raw × 0.1, for example -3276.8, which exercise many shortest
  // round-trip decimal forms.
  for (int raw = -32768; raw <= 32767; raw++) values.push_back(raw * 0.1);
  // Adds signed zeros, magnitudes beyond 2^53, 2^63 and 2^64, the smallest subnormal, the largest
  // finite double, and results such as 0.1 + 0.2 whose shortest decimal is long.
  for (double v : {-0.0, 0.0, 9223372036854775808.0, -9223372036854775808.0, 1e16, 1e20,
                   123456789012345678901.0, 999999999999999868928.0, 1e21, 1e-7, 5e-324,
                   2.2250738585072009e-308, 1.7976931348623157e308, 0.1 + 0.2, 1.0 / 3,
                   18446744073709551616.0, 9007199254740993.0})
    values.push_back(v);
  for (double v : values) {
    protocol::Measurement m;
    m.value = v;
    m.command = "READ";
    a.Report.metrics.push_back(m);
  }
  protocol::Diagnostic d;
  // Numbers inside diagnostic text are plain strings and must come back verbatim, not reformatted
  // as numbers.
  d.expected = "[20.400000000000002,-0,9223372036854776000,1e+21,1.5e-9,{\"a\":[-0]}]";
  d.actual = "[20.4,0,-9223372036854776000,100000000000000000000,18446744073709551615]";
  d.severity = "error";
  d.code = "EXPECTATION_MISMATCH";
  d.message = "metric values mismatch";
  a.Report.diagnostics.push_back(d);

  const std::string bytes = CanonicalJson(a);
  ReportArtifact back;
  ASSERT_TRUE(decodeArtifact(bytes, back));
  // Re-encoding the decoded artifact must give identical bytes, and each metric value must keep
  // identical bits.
  EXPECT_EQ(CanonicalJson(back), bytes);
  ASSERT_EQ(back.Report.metrics.size(), values.size());
  for (size_t i = 0; i < values.size(); i++)
    ASSERT_TRUE(SameBits(back.Report.metrics[i].value, values[i])) << i << ": " << values[i];
  ASSERT_EQ(back.Report.diagnostics.size(), 1u);
  EXPECT_EQ(back.Report.diagnostics[0].expected, d.expected);
  EXPECT_EQ(back.Report.diagnostics[0].actual, d.actual);
}

}  // namespace
}  // namespace tw::store
