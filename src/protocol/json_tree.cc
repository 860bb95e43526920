/*
 * Parses exactly one JSON document into the flat node list of a JsonTree and formats keys for
 * error messages. JsonTreeReader is a recursive-descent parser that moves one pointer through the
 * input. Value appends a node before it parses the contents, so each parent comes before its
 * children, and it fills in `end` once the last descendant has been read. Strings without escapes
 * stay as offsets into the input; strings with escapes are decoded into the tree's arena.
 * Duplicate keys are tracked in one KeySet per depth, and every failure stores its message in
 * err_, which Run returns as a Status.
 */
#include "protocol/json_tree.h"

#include <cstring>
#include <limits>
#include <unordered_set>

#include "base/json_escape.h"
#include "base/utf8.h"
#include "protocol/unicode_print.h"

namespace tw::protocol {
namespace {

// Lowercase digits, indexed by the nibble value 0..15.
constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kHexDigits[(v >> s) & 15];
}

// Only JSON's four whitespace bytes are accepted; other Unicode spaces are syntax errors.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that can begin a value other than a string. Object uses this to report "object key is not
// string" instead of a generic syntax error.
bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

}  // namespace

// Walks s one UTF-8 character at a time and picks one escape form per character. For example, the
// key a"b becomes "a\"b", and an invalid byte 0xFF becomes "\xff".
std::string QuoteKey(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    Utf8Char ch = DecodeUtf8Char(s.substr(i));
    if (!ch.valid) {
      // An undecodable byte is escaped on its own, and decoding resumes at the next byte.
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    uint32_t r = ch.code_point;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, ch.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F)
            AppendHexEscape(out, 'x', r, 2);
          else if (r < 0x10000)
            AppendHexEscape(out, 'u', r, 4);
          else
            AppendHexEscape(out, 'U', r, 8);
      }
    }
    i += ch.size;
  }
  out += '"';
  return out;
}

// Works as a friend of JsonTree and writes input_, arena_ and nodes_ directly; one reader serves
// one Run.
class JsonTreeReader {
 public:
  JsonTreeReader(std::string_view data, JsonTree& tree)
      : begin_(data.data()), p_(data.data()), end_(data.data() + data.size()), t_(tree) {}

  // Setting input_ first lets the key views made during parsing, and Key/Text afterwards, resolve
  // against this input.
  Status Run() {
    t_.input_ = std::string_view(begin_, end_ - begin_);
    t_.arena_.clear();
    t_.nodes_.clear();
    // Every offset and length in a node is a uint32_t, so larger inputs are refused before any
    // parsing.
    if (static_cast<uint64_t>(end_ - begin_) >= std::numeric_limits<uint32_t>::max())
      return Error("JSON input too large");
    if (!Value(0, 0, 0, false)) return Error(std::move(err_));
    SkipWhite();
    if (p_ != end_) return Error("trailing JSON data");
    return {};
  }

 private:
  // Keys already seen in the open object at one depth. Small objects are searched linearly.
  struct KeySet {
    // The first 16 keys are searched linearly. When the 16th arrives, all of them are copied into
    // the hash set, and from then on only the set is consulted.
    std::vector<std::string_view> keys;
    std::unordered_set<std::string_view> set;
    void Clear() {
      keys.clear();
      set.clear();
    }
    // False when key was already present.
    bool Insert(std::string_view key) {
      if (keys.size() < 16) {
        for (std::string_view k : keys)
          if (k == key) return false;
        keys.push_back(key);
        if (keys.size() == 16) set.insert(keys.begin(), keys.end());
        return true;
      }
      return set.insert(key).second;
    }
  };

  // Returns false so that callers can write `return Fail(...)`.
  bool Fail(std::string message) {
    err_ = std::move(message);
    return false;
  }

  bool EndOfInput() { return Fail("unexpected end of JSON input"); }

  // A syntax error at the current byte.
  bool Syntax(std::string_view context) {
    // A syntax error found at the end of input is reported as end of input.
    if (p_ >= end_) return EndOfInput();
    std::string_view rest(p_, end_ - p_);
    Utf8Char ch = DecodeUtf8Char(rest);
    std::string c;
    // The byte ' is shown as '\'' and the byte " as '"', rather than through QuoteKey's
    // double-quoted escaping.
    if (*p_ == '\'') {
      c = "'\\''";
    } else if (*p_ == '"') {
      c = "'\"'";
    } else {
      // The offending character is a whole UTF-8 sequence, or a single byte if it is invalid.
      // QuoteKey's surrounding double quotes are swapped for single ones, so the byte x is shown
      // as 'x'.
      c = QuoteKey(rest.substr(0, ch.valid ? ch.size : 1));
      c.front() = c.back() = '\'';
    }
    std::string m = "invalid character ";
    m += c;
    m += ' ';
    m += context;
    m += " at offset ";
    m += std::to_string(p_ - begin_);
    return Fail(std::move(m));
  }

  void SkipWhite() {
    while (p_ < end_ && IsWhite(*p_)) p_++;
  }

  uint32_t Offset(const char* p) const { return static_cast<uint32_t>(p - begin_); }

  // count_ counts nodes across the whole document, not per container. depth grows by one for each
  // enclosing container.
  bool Value(int depth, uint32_t key_off, uint32_t key_len, bool key_in_arena) {
    if (++count_ > kMaxJsonNodes || depth > kMaxJsonDepth) return Fail(kJsonLimitMessage);
    SkipWhite();
    if (p_ == end_) return EndOfInput();
    // Taking a reference to the new node only inside this block matters: children appended later
    // can reallocate nodes_, so all later accesses go through t_.nodes_[idx].
    uint32_t idx = static_cast<uint32_t>(t_.nodes_.size());
    {
      JsonNode& n = t_.nodes_.emplace_back();
      n.key_off = key_off;
      n.key_len = key_len;
      n.key_in_arena = key_in_arena;
    }
    char c = *p_;
    bool ok;
    switch (c) {
      case '{':
        ok = Object(idx, depth);
        break;
      case '[':
        ok = Array(idx, depth);
        break;
      case '"': {
        uint32_t off = 0, len = 0;
        bool arena = false;
        ok = String(&off, &len, &arena);
        JsonNode& n = t_.nodes_[idx];
        n.kind = JsonKind::kString;
        n.text_off = off;
        n.text_len = len;
        n.text_in_arena = arena;
        break;
      }
      case 't':
        ok = Literal("true", JsonKind::kTrue, idx);
        break;
      case 'f':
        ok = Literal("false", JsonKind::kFalse, idx);
        break;
      case 'n':
        ok = Literal("null", JsonKind::kNull, idx);
        break;
      // A closing bracket where a value is expected, as in [1,], fails here.
      case ']':
      case '}':
        return Fail("unexpected delimiter");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = Number(idx);
        } else {
          return Syntax("looking for beginning of value");
        }
    }
    if (!ok) return false;
    // For a scalar, end is idx+1. For [1,2], node 0 gets end 3, and nodes 1 and 2 get ends 2 and
    // 3.
    t_.nodes_[idx].end = static_cast<uint32_t>(t_.nodes_.size());
    return true;
  }

  bool Object(uint32_t idx, int depth) {
    t_.nodes_[idx].kind = JsonKind::kObject;
    p_++;
    // keys_[depth] belongs to this object. Nested objects use deeper slots, so the parent's keys
    // survive them, while a later sibling object at the same depth clears the slot.
    if (keys_.size() <= static_cast<size_t>(depth)) keys_.resize(depth + 1);
    keys_[depth].Clear();
    uint32_t count = 0;
    SkipWhite();
    // An empty object keeps count 0.
    if (p_ < end_ && *p_ == '}') {
      p_++;
      return true;
    }
    for (;;) {
      SkipWhite();
      if (p_ == end_) return EndOfInput();
      char c = *p_;
      if (c != '"') {
        if (c == '}' || c == ']') return Fail("unexpected delimiter");
        if (StartsValue(c)) return Fail("object key is not string");
        return Syntax("looking for beginning of object key string");
      }
      uint32_t off = 0, len = 0;
      bool arena = false;
      if (!String(&off, &len, &arena)) return false;
      // The key view points into either the arena or the input, whichever String used.
      std::string_view key((arena ? t_.arena_.data() : begin_) + off, len);
      if (!keys_[depth].Insert(key)) return Fail("duplicate key " + QuoteKey(key));
      SkipWhite();
      if (p_ == end_) return EndOfInput();
      if (*p_ != ':') return Syntax("after object key");
      p_++;
      // The member's node records where its key lives.
      if (!Value(depth + 1, off, len, arena)) return false;
      count++;
      SkipWhite();
      if (p_ == end_) return EndOfInput();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == '}') {
        p_++;
        break;
      }
      return Syntax("after object key:value pair");
    }
    // count is written only after the closing brace has been read.
    t_.nodes_[idx].count = count;
    return true;
  }

  bool Array(uint32_t idx, int depth) {
    t_.nodes_[idx].kind = JsonKind::kArray;
    p_++;
    uint32_t count = 0;
    SkipWhite();
    if (p_ < end_ && *p_ == ']') {
      p_++;
      return true;
    }
    for (;;) {
      // Array elements carry no key.
      if (!Value(depth + 1, 0, 0, false)) return false;
      count++;
      SkipWhite();
      if (p_ == end_) return EndOfInput();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == ']') {
        p_++;
        break;
      }
      return Syntax("after array element");
    }
    t_.nodes_[idx].count = count;
    return true;
  }

  // Matches the word byte by byte. Input "tru" at the end reports end of input, and "tRue" fails
  // at the R. Bytes after the word are left for the caller.
  bool Literal(std::string_view word, JsonKind kind, uint32_t idx) {
    for (char w : word) {
      if (p_ == end_) return EndOfInput();
      if (*p_ != w) return Syntax(std::string("in literal ") + std::string(word));
      p_++;
    }
    t_.nodes_[idx].kind = kind;
    return true;
  }

  // Requires at least one digit. It returns false without consuming anything, so the caller can
  // report its own context.
  bool Digits() {
    if (p_ == end_) return EndOfInput();
    if (*p_ < '0' || *p_ > '9') return false;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    return true;
  }

  // Follows the JSON number grammar and keeps the literal text without converting it. For "01",
  // only "0" is consumed; at the top level the 1 then produces "trailing JSON data".
  bool Number(uint32_t idx) {
    const char* start = p_;
    if (*p_ == '-') {
      p_++;
      if (p_ == end_) return EndOfInput();
    }
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    } else {
      return Syntax("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      p_++;
      // Checking end of input first means that "1." at the end reports end of input rather than a
      // syntax error.
      if (p_ == end_) return EndOfInput();
      if (!Digits()) return Syntax("after decimal point in numeric literal");
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ == end_) return EndOfInput();
      if (!Digits()) return Syntax("in exponent of numeric literal");
    }
    JsonNode& n = t_.nodes_[idx];
    n.kind = JsonKind::kNumber;
    // Number text always lies in the input, never in the arena.
    n.text_off = Offset(start);
    n.text_len = static_cast<uint32_t>(p_ - start);
    return true;
  }

  // Reads a string starting at the opening quote. Strings without escapes stay in the input;
  // others are unescaped into the arena, which is reserved once to the input size so views
  // into it stay valid.
  bool String(uint32_t* off, uint32_t* len, bool* in_arena) {
    p_++;
    const char* start = p_;
    // Fast path: a string with no backslash is returned as a slice of the input.
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *off = Offset(start);
        *len = static_cast<uint32_t>(p_ - start);
        *in_arena = false;
        p_++;
        return true;
      }
      if (c == '\\') break;
      // Raw control bytes below 0x20 are not allowed inside JSON strings.
      if (c < 0x20) return Syntax("in string literal");
      p_++;
    }
    if (p_ == end_) return EndOfInput();
    std::string& a = t_.arena_;
    // clear() in Run keeps the capacity, so the reserve happens at most on the first escaped
    // string of a tree.
    if (a.capacity() < static_cast<size_t>(end_ - begin_)) a.reserve(end_ - begin_);
    size_t a_start = a.size();
    // Copies the escape-free prefix that has already been scanned.
    a.append(start, p_ - start);
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *off = static_cast<uint32_t>(a_start);
        *len = static_cast<uint32_t>(a.size() - a_start);
        *in_arena = true;
        p_++;
        return true;
      }
      if (c < 0x20) return Syntax("in string literal");
      if (c != '\\') {
        a.push_back(static_cast<char>(c));
        p_++;
        continue;
      }
      // ReadJsonEscape appends the decoded bytes to the arena. p_ takes r.pos before the fault is
      // checked, so any error reports the offset it returned.
      JsonEscapeRead r = ReadJsonEscape(std::string_view(begin_, end_ - begin_), Offset(p_), a);
      p_ = begin_ + r.pos;
      switch (r.fault) {
        case JsonEscapeFault::kNone:
          break;
        case JsonEscapeFault::kTruncated:
          return EndOfInput();
        case JsonEscapeFault::kBadEscape:
          return Syntax("in string escape code");
        case JsonEscapeFault::kBadHex:
          return Syntax("in \\u hexadecimal character escape");
      }
    }
    return EndOfInput();
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  JsonTree& t_;
  // Nodes created so far in this Run, compared with kMaxJsonNodes.
  size_t count_ = 0;
  std::string err_;
  // One KeySet per nesting depth, grown on demand.
  std::vector<KeySet> keys_;
};

// A new reader is made for every call, so no parser state carries over between trees.
Status ReadJsonTree(std::string_view data, JsonTree& tree) {
  return JsonTreeReader(data, tree).Run();
}

}  // namespace tw::protocol
