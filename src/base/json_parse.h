// Reading JSON into Boost.JSON values with exact numbers.
//
// Boost.JSON 1.81 converts number text to double with an algorithm that is not correctly
// rounded: about one value in eight of int16 x 0.1 comes back one unit in the last place off.
// Every document whose numbers may be read and later written back (stored reports, bound-method
// arguments of the bridge) is read here instead of with boost::json::parse: Boost.JSON checks
// the syntax and builds the structure, and each number is converted from its literal text with
// std::from_chars, as the strict reader does. Integers that fit stay int64 (or uint64 above
// INT64_MAX); "-0" is kept as the double -0 so it is written back as "-0"; other literals become
// the double nearest to their text.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

namespace tw {

// As boost::json::parse(text, ec) with the default options (the same syntax, depth limit and
// error codes), with exact numbers. On error returns null with ec set.
boost::json::value ParseJson(std::string_view text, boost::system::error_code& ec);

// Decimal exponent of the leading digit of a JSON number literal: negative below 1. Tells an
// underflow from an overflow when std::from_chars reports a literal out of range.
int64_t JsonNumberMagnitude(std::string_view s);

// The double nearest to a JSON number literal (std::from_chars), with "-0" as -0. Magnitudes too
// small for a double read as a zero of the literal's sign, too large as an infinity of its sign.
// False when text is not a number.
bool JsonNumberToDouble(std::string_view text, double* out);

}  // namespace tw
