// The charged sizes equal the length of what the writer produces.
#include "protocol/json_size.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tw::protocol {
namespace {

// Serializes v with the real JsonWriter and returns the byte count, which every JsonSize check
// compares against.
template <class T>
size_t Written(const T& v) {
  using tw::WriteJson;
  JsonWriter w;
  WriteJson(w, v);
  return w.str().size();
}

TEST(JsonSizeTest, MatchesTheWriter) {
  // The inputs cover escaped characters (quote, backslash, tab, newline, control bytes, DEL),
  // multi-byte UTF-8, an invalid byte, U+2028 and an embedded NUL; the explicit length 5 keeps the
  // NUL and the trailing x.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          "quote\" back\\slash",
                                          "<tag>&amp;",
                                          "tab\tnl\n\x01\x7f",
                                          "°C µ",
                                          "bad \xff utf8",
                                          "\xe2\x80\xa8 separator",
                                          std::string("nul\0x", 5)};
  for (const std::string& s : texts) {
    SCOPED_TRACE(s);
    std::string out;
    AppendJsonString(out, s);
    EXPECT_EQ(JsonStringSize(s), out.size());

    // Extreme numbers (a negative time, the int64 minimum, the uint64 maximum, a span at the
    // uint64 limit) stretch digit counts and signs, and s is reused as command, state, field key
    // and field value.
    Result r;
    r.startedAtMS = -5;
    r.completedAtMS = 86400000;
    r.command = s;
    r.sequence = std::numeric_limits<int64_t>::min();
    r.generation = std::numeric_limits<uint64_t>::max();
    r.state = s;
    r.fields = {{s, s}, {"b", "0"}};
    r.requestSource = {{1, 0, 9}, {18446744073709551615ull, 4095, 4096}};
    EXPECT_EQ(JsonSize(r), Written(r));
    // Checked again with fieldsOmitted set, since that flag changes what the writer emits for the
    // result.
    r.fieldsOmitted = true;
    EXPECT_EQ(JsonSize(r), Written(r));
    EXPECT_EQ(JsonSize(r.fields), Written(r.fields));
    EXPECT_EQ(JsonSize(r.requestSource), Written(r.requestSource));

    std::vector<Measurement> m(2);
    m[0].args = {{s, -7}, {"index", 2}};
    m[0].unit = s;
    m[0].value = 0.1 * 231;
    m[1].value = -0.0;
    m[1].series = s;
    m[1].source = r.requestSource;
    // The values reach both exponent and plain notation, a long fraction and a negative integer,
    // while m[1] keeps -0.0 each time.
    for (double v : {1e21, 1e-7, 123456.789, -3.0}) {
      m[0].value = v;
      EXPECT_EQ(JsonSize(m), Written(m));
    }
    // An empty vector is written as [] and so costs two bytes.
    EXPECT_EQ(JsonSize(std::vector<Measurement>{}), 2u);
  }
}

// The cache answers for the value asked, whatever it held in the same slot before: 4096
// values over 256 slots, asked twice in different orders, with signed zeros and large and
// tiny magnitudes among them.
TEST(JsonSizeTest, DoubleSizeCacheMatchesTheWriter) {
  // The seeds include both zeros and extreme magnitudes; the loop then fills up to 4096 values,
  // spaced by 0.1 and nudged by (i % 7) billionths so that neighbours differ.
  std::vector<double> values = {0.0, -0.0, 1e21, -1e21, 1e-7, 9223372036854775807.0, 0.1 * 231};
  for (int i = 0; values.size() < 4096; i++) values.push_back(i * 0.1 - 200 + (i % 7) * 1e-9);
  DoubleSizeCache cache;
  for (int round = 0; round < 2; round++) {
    for (size_t k = 0; k < values.size(); k++) {
      // The second round walks backwards, so each slot is asked about values in a different order
      // from the one that filled it.
      double v = values[round == 0 ? k : values.size() - 1 - k];
      std::string out;
      AppendJsonDouble(out, v);
      ASSERT_EQ(cache.Size(v), out.size()) << v;
    }
  }
}

}  // namespace
}  // namespace tw::protocol
