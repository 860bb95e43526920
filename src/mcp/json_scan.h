// A small JSON scanner for the JSON-RPC layer: it checks syntax, reports the raw bytes of each
// value and decodes only the strings asked for. Messages carry tool arguments whose raw bytes
// must reach the tool server untouched (duplicate keys included), which a DOM parser would lose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::mcp::json {

// Nesting allowed inside one value; deeper input is refused as unreadable.
inline constexpr int kMaxNesting = 10000;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace();
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The next byte, or 0 at the end.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Consumes c when it is the next byte.
  bool Consume(char c);
  size_t pos() const { return pos_; }
  std::string_view text() const { return s_; }

  // Skips leading space and one whole value; false when it is not valid JSON (the position
  // is then unspecified). raw receives the value's bytes.
  bool SkipValue(std::string_view* raw = nullptr);
  // Reads one string token at the current position (no leading space skipped) and decodes it.
  // Lone surrogate escapes decode to U+FFFD.
  bool ReadString(std::string* out);

 private:
  bool SkipString();
  bool SkipNumber();
  bool SkipLiteral(std::string_view word);

  std::string_view s_;
  size_t pos_ = 0;
};

// Decodes a raw JSON string token (quotes included).
bool DecodeString(std::string_view raw, std::string* out);
// True when raw is exactly one JSON value, surrounding space allowed.
bool IsValue(std::string_view raw);
// Reads a raw JSON number written as a plain integer (no fraction or exponent) that fits in
// 64 bits.
bool ParseInt(std::string_view raw, long long* out);

}  // namespace tw::mcp::json
