#include "base/time_format.h"

#include <cstdio>
#include <ctime>

namespace tw {
namespace {

inline char* Put2(char* d, int v) {
  d[0] = static_cast<char>('0' + v / 10);
  d[1] = static_cast<char>('0' + v % 10);
  return d + 2;
}

// "2006-01-02T15:04:05" for the local time of second s; returns the end.
char* PutDateTime(char* d, const std::tm& tm) {
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) {
    // Outside four digits: write the number as it is rather than a wrong year.
    d += std::snprintf(d, 16, "%d", year);
  } else {
    d = Put2(d, year / 100);
    d = Put2(d, year % 100);
  }
  *d++ = '-';
  d = Put2(d, tm.tm_mon + 1);
  *d++ = '-';
  d = Put2(d, tm.tm_mday);
  *d++ = 'T';
  d = Put2(d, tm.tm_hour);
  *d++ = ':';
  d = Put2(d, tm.tm_min);
  *d++ = ':';
  return Put2(d, tm.tm_sec);
}

// "Z" for a zero offset, else ±hh:mm (seconds of historical offsets are dropped).
char* PutZone(char* d, long offset_seconds) {
  long minutes = offset_seconds / 60;
  if (minutes == 0) {
    *d++ = 'Z';
    return d;
  }
  *d++ = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  d = Put2(d, static_cast<int>(minutes / 60 % 100));
  *d++ = ':';
  return Put2(d, static_cast<int>(minutes % 60));
}

// ".123" with trailing zeros dropped; nothing for zero.
char* PutFraction(char* d, long nanos) {
  if (nanos == 0) return d;
  char digits[9];
  for (int i = 8; i >= 0; i--) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int len = 9;
  while (digits[len - 1] == '0') len--;
  *d++ = '.';
  for (int i = 0; i < len; i++) *d++ = digits[i];
  return d;
}

// Splits t into whole seconds (rounded down) and nanoseconds in [0, 1e9).
inline void Split(SystemTime t, std::time_t* sec, long* nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    s--;
  }
  *sec = static_cast<std::time_t>(s);
  *nanos = static_cast<long>(r);
}

}  // namespace

std::string FormatRfc3339Local(SystemTime t) {
  std::time_t sec;
  long nanos;
  Split(t, &sec, &nanos);
  std::tm tm{};
  localtime_r(&sec, &tm);
  char buf[64];
  char* d = PutDateTime(buf, tm);
  d = PutFraction(d, nanos);
  d = PutZone(d, tm.tm_gmtoff);
  return std::string(buf, d - buf);
}

std::string Rfc3339LocalFormatter::Format(SystemTime t) {
  std::time_t sec;
  long nanos;
  Split(t, &sec, &nanos);
  if (!valid_ || sec_ != sec) {
    std::tm tm{};
    localtime_r(&sec, &tm);
    prefix_len_ = PutDateTime(prefix_, tm) - prefix_;
    zone_len_ = PutZone(zone_, tm.tm_gmtoff) - zone_;
    sec_ = sec;
    valid_ = true;
  }
  char buf[64];
  char* d = buf;
  for (size_t i = 0; i < prefix_len_; i++) *d++ = prefix_[i];
  d = PutFraction(d, nanos);
  for (size_t i = 0; i < zone_len_; i++) *d++ = zone_[i];
  return std::string(buf, d - buf);
}

std::string NowRfc3339Local() {
  thread_local Rfc3339LocalFormatter formatter;
  return formatter.Format(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

std::string NowLogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace tw
