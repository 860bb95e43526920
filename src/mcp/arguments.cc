/*
 * Reads tool arguments from raw JSON text in one pass. Each key is checked against the tool's
 * allowed list, and duplicates, nulls and trailing data are refused. Each value is kept as a view
 * into the text. BoundedText and IntegerArg later decode single values on request, and every
 * failure here uses the invalid-params code.
 */
#include "mcp/arguments.h"

#include "mcp/json_scan.h"

namespace tw::mcp {
namespace {

RpcError Invalid(std::string message) { return {kInvalidParams, std::move(message)}; }

}  // namespace

std::variant<ArgValues, RpcError> ReadArguments(std::string_view raw, const Allowed& allowed) {
  if (raw.size() > kMaxArgumentBytes) return Invalid("arguments exceed 9MiB");
  json::Scanner s(raw);
  s.SkipSpace();
  if (!s.Consume('{')) return Invalid("arguments must be an object");
  ArgValues values;
  s.SkipSpace();
  if (!s.Consume('}')) {
    for (;;) {
      s.SkipSpace();
      std::string key;
      // Keys must be strings; if input ends here, the object is reported as incomplete rather than
      // malformed.
      if (s.Peek() != '"' || !s.ReadString(&key)) {
        if (s.AtEnd()) return Invalid("incomplete argument object");
        return Invalid("invalid object key");
      }
      bool known = false;
      for (const auto& a : allowed) known = known || a.first == key;
      // An unknown key fails at once, before its value is read.
      if (!known) return Invalid("unknown argument " + key);
      if (values.count(key)) return Invalid("duplicate argument " + key);
      s.SkipSpace();
      std::string_view value;
      // A null value counts as invalid, not as absent.
      if (!s.Consume(':') || !s.SkipValue(&value) || value == "null")
        return Invalid("invalid/null argument " + key);
      // The value is a view into raw, so the map must not outlive the arguments text.
      values.emplace(std::move(key), value);
      s.SkipSpace();
      if (s.Consume(',')) continue;
      if (s.Consume('}')) break;
      return Invalid("incomplete argument object");
    }
  }
  s.SkipSpace();
  if (!s.AtEnd()) return Invalid("trailing argument data");
  // Required keys are checked only after the whole object has parsed, so syntax errors are
  // reported first.
  for (const auto& a : allowed) {
    if (a.second && !values.count(a.first))
      return Invalid("missing argument " + std::string(a.first));
  }
  return values;
}

std::variant<std::string, RpcError> BoundedText(const ArgValues& values, std::string_view key,
                                                size_t max) {
  auto it = values.find(key);
  if (it == values.end()) return std::string();
  std::string_view raw = it->second;
  // Every decoded byte takes at most six encoded ones (\u00XX), plus the quotes: a longer
  // value cannot fit and is refused before it is decoded.
  if (raw.size() > 6 * max + 2) return Invalid(std::string(key) + " exceeds encoded size limit");
  std::string out;
  if (raw.empty() || raw[0] != '"' || !json::DecodeString(raw, &out) || out.size() > max)
    return Invalid(std::string(key) + " must be a bounded string");
  return out;
}

std::variant<int64_t, RpcError> IntegerArg(const ArgValues& values, std::string_view key,
                                           int64_t def, int64_t lo, int64_t hi,
                                           std::string_view message) {
  auto it = values.find(key);
  if (it == values.end()) return def;
  long long v;
  // The bounds are inclusive, and a value that is not an integer fails with the caller's message.
  if (!json::ParseInt(it->second, &v) || v < lo || v > hi) return Invalid(std::string(message));
  return static_cast<int64_t>(v);
}

}  // namespace tw::mcp
