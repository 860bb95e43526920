/*
 * Builds JSON Schema documents for the package and fixture inputs by walking the same compile-time
 * member declarations (JsonFields, JsonEnums) that the strict reader checks. SchemaType recurses
 * over a type at compile time. Optionals become their value type, and strings, floating-point and
 * integer types become typed leaves. Vectors become arrays, string maps become open objects, and
 * records become closed objects that list their properties and required keys. BuildSchema then
 * adds the package-only constraints on top. Each public accessor builds its text on the first call
 * and returns the same cached string after that.
 */
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "protocol/capabilities.h"
#include "protocol/doc_value.h"
#include "protocol/fixture.h"
#include "protocol/package.h"
#include "protocol/version.h"

namespace tw::protocol {
namespace {

DocValue TypeOnly(std::string_view type) {
  DocValue v;
  v["type"] = DocValue::String(type);
  return v;
}

// The schema of a declared type, from the same member declarations the strict reader walks.
template <class T>
DocValue SchemaType() {
  // An optional member is described by its value type alone: its absence shows only as the key
  // being left out of "required", not by allowing null.
  if constexpr (IsOptional<T>::value) {
    return SchemaType<typename T::value_type>();
  } else if constexpr (std::is_floating_point_v<T>) {
    return TypeOnly("number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TypeOnly("string");
  } else if constexpr (IsVector<T>::value) {
    DocValue v = TypeOnly("array");
    v["items"] = SchemaType<typename T::value_type>();
    return v;
  } else if constexpr (IsStringMap<T>::value) {
    DocValue v = TypeOnly("object");
    v["additionalProperties"] = SchemaType<typename T::mapped_type>();
    return v;
  } else if constexpr (JsonRecord<T>) {
    DocValue v = TypeOnly("object");
    // Records are closed. This mirrors the strict reader, which rejects any key a record does not
    // declare.
    v["additionalProperties"] = DocValue::Bool(false);
    DocValue& props = v["properties"];
    DocValue& required = v["required"] = DocValue::Array();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(std::declval<const T&>().*(f.member))>;
                props[std::string(f.key)] = SchemaType<M>();
                // Only members flagged kRequired are listed as required, so every other declared
                // member may be left out.
                if (f.flags & kRequired) required.items.push_back(DocValue::String(f.key));
              }(),
              ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    // Enum lists are attached to property schemas that the fold above has already built, adding an
    // "enum" next to their "type".
    if constexpr (HasJsonEnums<T>) {
      for (const EnumDecl& e : JsonEnums(static_cast<const T*>(nullptr)))
        props[std::string(e.key)]["enum"] = DocValue::Strings(e.values);
    }
    return v;
  } else {
    // Any type that reaches this branch must be integral, so a member type with no rule fails to
    // compile instead of getting a wrong schema.
    static_assert(std::is_integral_v<T>, "type without a schema rule");
    return TypeOnly("integer");
  }
}

constexpr char kDraft[] = "https://json-schema.org/draft/2020-12/schema";

std::string BuildSchema() {
  DocValue s = SchemaType<Package>();
  s["$schema"] = DocValue::String(kDraft);
  s["$id"] = DocValue::String("tarnwick://development/schema/0.1");
  s["$comment"] = DocValue::String(
      "Generated from the exact input record types that the engine's strict reader decodes. "
      "Compile additionally enforces duplicate-key rejection, capability availability, bounded "
      "references, disjoint selectors, wire ranges and finite-state semantic constraints "
      "described by Capabilities; JSON Schema alone is not a compiled-package verdict.");
  // These pin schemaVersion to the one accepted version and each capability entry to a known name,
  // which the generic record walk cannot express.
  s["properties"]["schemaVersion"]["const"] = DocValue::String(kSchemaVersion);
  s["properties"]["capabilities"]["items"]["enum"] = DocValue::Strings(kCapabilityNames);
  return DocText(s);
}

std::string BuildFixtureSchema() {
  DocValue s = SchemaType<FixtureSet>();
  s["$schema"] = DocValue::String(kDraft);
  return DocText(s);
}

}  // namespace

const std::string& Schema() {
  // The schema is built once on first use; function-local static initialisation is thread-safe in
  // C++11 and later.
  static const std::string doc = BuildSchema();
  return doc;
}

const std::string& FixtureSchema() {
  static const std::string doc = BuildFixtureSchema();
  return doc;
}

}  // namespace tw::protocol
