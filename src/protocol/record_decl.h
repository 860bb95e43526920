// Protocol-side additions to the shared record declarations (base/json_fields.h).
//
// Every engine input record declares its members once with Field(key, &T::M, flags). That one
// declaration drives the strict reader's shape pass, its typed decode and the published JSON
// Schemas. Members without kRequired may be absent. Members flagged kNotNull are held in a
// std::optional and, when present, must not be null. A record may also declare the allowed
// values of some string members with JsonEnums(const T*); the schema publishes them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/json_fields.h"

namespace tw::protocol {

// Optional member that may be absent but never null.
inline constexpr unsigned kNotNull = 1u << 8;

struct EnumDecl {
  std::string_view key;
  std::span<const std::string_view> values;
};

template <class T>
concept HasJsonEnums = requires(const T* p) {
  JsonEnums(p);
};

// True when v is one of values.
inline bool OneOf(std::string_view v, std::span<const std::string_view> values) {
  for (std::string_view x : values)
    if (x == v) return true;
  return false;
}

}  // namespace tw::protocol
