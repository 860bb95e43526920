// The strict reader's token pass: one JSON value read into a flat tree that keeps numbers as
// their literal text, with the depth and node limits and duplicate-key rejection applied while
// reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw::protocol {

inline constexpr int kMaxJsonDepth = 64;
inline constexpr size_t kMaxJsonNodes = 100000;
inline constexpr char kJsonLimitMessage[] = "JSON depth/node limit exceeded";

enum class JsonKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// One value. Nodes are stored in document order; a container's members or elements follow it
// directly, and `end` is the index one past its last descendant, so the next sibling of node
// i is node nodes[i].end.
struct JsonNode {
  JsonKind kind = JsonKind::kNull;
  bool key_in_arena = false;
  bool text_in_arena = false;
  uint32_t key_off = 0;  // member key, for members of an object
  uint32_t key_len = 0;
  uint32_t text_off = 0;  // string contents (unescaped) or number literal text
  uint32_t text_len = 0;
  uint32_t count = 0;  // members or elements of a container
  uint32_t end = 0;
};

class JsonTree {
 public:
  std::string_view Key(const JsonNode& n) const {
    return {(n.key_in_arena ? arena_.data() : input_.data()) + n.key_off, n.key_len};
  }
  std::string_view Text(const JsonNode& n) const {
    return {(n.text_in_arena ? arena_.data() : input_.data()) + n.text_off, n.text_len};
  }
  const JsonNode& operator[](uint32_t i) const { return nodes_[i]; }
  size_t size() const { return nodes_.size(); }

 private:
  friend class JsonTreeReader;
  std::string_view input_;  // the document; must outlive the tree
  std::string arena_;       // unescaped strings
  std::vector<JsonNode> nodes_;
};

// Reads exactly one JSON value from data followed only by white space. data must be valid
// UTF-8 and must outlive tree. Errors: the limit message above, "object key is not string",
// "duplicate key %q", "unexpected delimiter", "trailing JSON data", or a syntax error naming
// the byte offset.
Status ReadJsonTree(std::string_view data, JsonTree& tree);

// The key quoted as a double-quoted string with backslash escapes (non-printable characters
// escaped as \x, \u or \U).
std::string QuoteKey(std::string_view s);

}  // namespace tw::protocol
