// The strict reader every engine input passes through before any semantic check: valid UTF-8,
// one JSON value within the depth and node limits and without duplicate keys, no trailing
// data, the declared shape (required members present, no unknown keys, no nulls), and a typed
// decode that refuses non-integers and out-of-range numbers.
#pragma once

#include <string_view>

#include "base/result.h"
#include "protocol/fixture.h"
#include "protocol/package.h"

namespace tw::protocol {

inline constexpr char kInvalidUtf8Message[] = "invalid UTF-8 JSON input";

// On failure the target's contents are unspecified and must be discarded.
Status strict(std::string_view data, Package& out);
Status strict(std::string_view data, FixtureSet& out);

}  // namespace tw::protocol
