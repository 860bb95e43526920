// Whether a code point is printable: a letter, mark, number, punctuation or symbol, or the
// ASCII space. Used to quote keys in error messages.
#pragma once

#include <cstdint>

namespace tw::protocol {

bool IsPrintable(uint32_t code_point);

}  // namespace tw::protocol
