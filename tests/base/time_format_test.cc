/*
 * Checks that FormatRfc3339Local and NowRfc3339Local write RFC 3339 text in the process's local
 * zone. The ZoneTest fixture sets TZ for each case and restores the original value in TearDown.
 * Fixed instants are compared as exact strings. The now cases parse the output back to nanoseconds
 * with Parse and check that the result lies between two system_clock readings taken around the
 * call. They run on a new thread, started after UseZone, so each run sees the zone that was just
 * set.
 */
#include "base/time_format.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <thread>

namespace tw {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for one test and puts the previous value back, so other tests see the zone they
// started with.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves TZ only if it is set, so an unset TZ stays nullopt and TearDown unsets it instead of
    // setting it to an empty value.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    // tzset makes the C library re-read TZ; without it the zone of the last case would stay in
    // effect for later tests.
    tzset();
  }
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // setenv alone does not change the zone already loaded; tzset applies it before the next call
    // to the formatter.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Whole seconds plus a forward fraction; for example At(-1, 500'000'000) is half a second before
// the epoch.
SystemTime At(int64_t unix_seconds, int64_t nanos) {
  return SystemTime(seconds(unix_seconds) + nanoseconds(nanos));
}

constexpr int64_t k20240305 = 1709622489;  // 2024-03-05T07:08:09Z
constexpr int64_t k20240705 = 1720163289;  // 2024-07-05T07:08:09Z

TEST_F(ZoneTest, Utc) {
  UseZone("UTC");
  // Trailing zeros of the fraction are dropped: 120'000'000 ns prints as .12 and 100'000 ns as
  // .0001. A zero fraction prints no dot at all.
  struct Case {
    int64_t sec, nanos;
    const char* want;
  } cases[] = {
      {k20240305, 0, "2024-03-05T07:08:09Z"},
      {k20240305, 120'000'000, "2024-03-05T07:08:09.12Z"},
      {k20240305, 1, "2024-03-05T07:08:09.000000001Z"},
      {k20240305, 999'999'999, "2024-03-05T07:08:09.999999999Z"},
      {k20240305, 100'000, "2024-03-05T07:08:09.0001Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      // Before the epoch the fraction still counts forward from the whole second below.
      {-1, 500'000'000, "1969-12-31T23:59:59.5Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339Local(At(c.sec, c.nanos)), c.want);
  }
}

TEST_F(ZoneTest, ZonesWithOffsets) {
  // New York is checked in March and in July, so the offset (-05:00 or -04:00) must come from the
  // instant itself. Kolkata checks a half-hour offset.
  struct Case {
    const char* tz;
    int64_t sec;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", k20240305, "2024-03-05T15:08:09.25+08:00"},
      {"America/New_York", k20240305, "2024-03-05T02:08:09.25-05:00"},
      {"America/New_York", k20240705, "2024-07-05T03:08:09.25-04:00"},
      {"Asia/Kolkata", k20240305, "2024-03-05T12:38:09.25+05:30"},
      // Crossing midnight into the previous day.
      {"America/New_York", k20240305 - 7 * 3600, "2024-03-04T19:08:09.25-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    UseZone(c.tz);
    EXPECT_EQ(FormatRfc3339Local(At(c.sec, 250'000'000)), c.want);
  }
}

// Reads back what the formatter writes, as nanoseconds since the epoch.
int64_t Parse(const std::string& s) {
  // Static, so the regex is built once across thousands of calls. Groups 1-6 are the date and time
  // fields, 7 is the optional fraction, 8 is the zone, 9 is the offset sign, and 10-11 are the
  // offset hours and minutes.
  static const std::regex re(
      R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(s, m, re)) {
    ADD_FAILURE() << "not RFC 3339: " << s;
    return 0;
  }
  // Zero-initialised, so tm_isdst and the unset fields hold no garbage.
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever TZ says, so the local offset has to be removed below.
  int64_t sec = timegm(&tm);
  std::string frac = m[7].matched ? m[7].str() : "";
  // Every string from NowRfc3339Local passes through here, so this also checks that the output
  // never ends with a zero digit in the fraction.
  EXPECT_TRUE(frac.empty() || frac.back() != '0') << "trailing zero in " << s;
  // Pads on the right to nine digits, so ".25" becomes 250000000 ns.
  frac.resize(9, '0');
  if (m[9].matched) {
    int off = std::stoi(m[10]) * 3600 + std::stoi(m[11]) * 60;
    // Local time is UTC plus the offset, so the offset is subtracted. "+08:00" gives off = 28800
    // and removes 28800 s; "-05:00" adds 18000 s.
    sec -= m[9] == "-" ? -off : off;
  }
  // Uses the same unit as NowNanos, so the bounds in the test compare directly.
  return sec * 1'000'000'000 + std::stoll(frac);
}

int64_t NowNanos() {
  return std::chrono::duration_cast<nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(ZoneTest, NowLiesBetweenTwoClockReadings) {
  for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York"}) {
    SCOPED_TRACE(tz);
    UseZone(tz);
    // A fresh thread has no cached second, so it sees the zone just set.
    std::thread([] {
      // 2000 runs per zone make it likely that some calls straddle a second boundary.
      for (int i = 0; i < 2000; i++) {
        int64_t before = NowNanos();
        std::string s = NowRfc3339Local();
        int64_t after = NowNanos();
        int64_t got = Parse(s);
        // ASSERT inside the lambda only returns from the lambda, so the loop stops at the first
        // failure and the next zone still runs.
        ASSERT_LE(before, got) << s;
        ASSERT_LE(got, after) << s;
      }
    }).join();
  }
}

TEST_F(ZoneTest, NowMatchesFormatOfSameZone) {
  UseZone("Asia/Shanghai");
  std::thread([] {
    std::string now = NowRfc3339Local();
    std::string formatted = FormatRfc3339Local(std::chrono::system_clock::now());
    // The last six characters are the offset. The 13-character prefix compared below is
    // "YYYY-MM-DDTHH", so the two calls only need to fall in the same local hour.
    EXPECT_EQ(now.substr(now.size() - 6), "+08:00") << now;
    EXPECT_EQ(formatted.substr(0, 13), now.substr(0, 13)) << formatted << " vs " << now;
  }).join();
}

}  // namespace
}  // namespace tw
