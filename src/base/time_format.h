// Wall-clock time as the log writes it: RFC 3339 in local time, the zone as "Z" or +hh:mm,
// a fraction of up to nine digits with trailing zeros dropped (none when zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tw {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string FormatRfc3339Local(SystemTime t);
// Fast path for the log: the current time. Caches the date, time and zone of the current
// second per thread.
std::string NowRfc3339Local();
// The current local time as the programs' diagnostic lines on stderr begin:
// "2006/01/02 15:04:05 " (with the trailing space).
std::string NowLogPrefix();

// Formats many times in a row as FormatRfc3339Local does, keeping the date, time and zone of
// the last second it met (localtime_r takes a process-wide lock and reads the zone rules).
// One formatter per thread; the zone is the one in force when a second is first met.
class Rfc3339LocalFormatter {
 public:
  std::string Format(SystemTime t);

 private:
  int64_t sec_ = 0;
  bool valid_ = false;
  char prefix_[32];
  size_t prefix_len_ = 0;
  char zone_[8];
  size_t zone_len_ = 0;
};

}  // namespace tw
