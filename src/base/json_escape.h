// Reading one backslash escape inside a JSON string, shared by the engine's strict reader and
// the JSON-RPC scanner so both decode escapes and surrogate pairs alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

enum class JsonEscapeFault : uint8_t {
  kNone,
  kTruncated,  // the text ends inside the escape
  kBadEscape,  // the byte after the backslash starts no escape
  kBadHex,     // a \u escape has a byte that is not a hexadecimal digit
};

struct JsonEscapeRead {
  JsonEscapeFault fault = JsonEscapeFault::kNone;
  // Without a fault: the index just past the escape (past both halves of a surrogate pair).
  // With one: the index of the offending byte, s.size() when truncated.
  size_t pos = 0;
};

// Decodes the escape that starts at s[at] (a backslash) and appends its UTF-8 to out. A \u high
// surrogate takes an immediately following \u low surrogate with it; a lone surrogate gives
// U+FFFD and leaves whatever follows to the next call. When "\u" follows a high surrogate with
// four more bytes, a bad digit among them is a fault.
JsonEscapeRead ReadJsonEscape(std::string_view s, size_t at, std::string& out);

}  // namespace tw
