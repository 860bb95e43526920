// Tool arguments, read from their raw JSON bytes by a streaming tokenizer: keys are checked
// against the tool's list as they come, values are kept as raw bytes and only the bounded
// strings and small integers a tool asks for are decoded.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "mcp/server.h"

namespace tw::mcp {

inline constexpr size_t kMaxArgumentBytes = 9437184;

// Property name and whether it is required.
using Allowed = std::vector<std::pair<std::string_view, bool>>;

// Raw value bytes by key; views into the arguments text.
using ArgValues = std::map<std::string, std::string_view, std::less<>>;

// Every failure is -32602 with the message the tool contract names.
std::variant<ArgValues, RpcError> ReadArguments(std::string_view raw, const Allowed& allowed);

// A string argument of at most max bytes once decoded; absent gives "".
std::variant<std::string, RpcError> BoundedText(const ArgValues& values, std::string_view key,
                                                size_t max);

// An integer argument within lo..hi; absent gives def. Any other value fails with message.
std::variant<int64_t, RpcError> IntegerArg(const ArgValues& values, std::string_view key,
                                           int64_t def, int64_t lo, int64_t hi,
                                           std::string_view message);

}  // namespace tw::mcp
