#pragma once

#include <cstdint>

#include "core/sim_device.h"

namespace tw::core {

// Built member by member: brace-initialising DemoFault inside a table of test cases trips a
// false -Wmaybe-uninitialized in GCC 12.
inline DemoFault Fault(const char* mode, int64_t every, bool split) {
  DemoFault f;
  f.Mode = mode;
  f.Every = every;
  f.Split = split;
  return f;
}

}  // namespace tw::core
