// Wall-clock time as the log writes it: RFC 3339 in local time, the zone as "Z" or +hh:mm,
// a fraction of up to nine digits with trailing zeros dropped (none when zero).
#pragma once

#include <chrono>
#include <string>

namespace tw {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string FormatRfc3339Local(SystemTime t);
// Fast path for the log: the current time. Caches the date, time and zone of the current
// second per thread.
std::string NowRfc3339Local();

}  // namespace tw
