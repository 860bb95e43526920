/*
 * Writes JSON text. AppendJsonString and AppendJsonDouble produce strings and numbers, and
 * JsonWriter builds whole documents from Begin/End, Key and value calls. JsonWriter keeps a stack
 * of open containers, each with a member count. Every value call first runs BeforeValue, which
 * writes the comma and, when indenting, the newline and spaces. Key sets after_key_ so that the
 * next value follows the colon directly.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 1 for ASCII bytes that need escaping; bytes >= 0x80 are handled separately.
struct EscapeTable {
  bool esc[128];
  constexpr EscapeTable() : esc() {
    for (int i = 0; i < 0x20; i++) esc[i] = true;
    // Control bytes, the quote and the backslash as JSON requires, plus <, > and &.
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) esc[c] = true;
  }
};
constexpr EscapeTable kEscape;

void AppendU(std::string& out, unsigned c) {
  char b[6] = {'\\',        'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15],
               kHex[c & 15]};
  out.append(b, 6);
}

// Length of the valid UTF-8 sequence at p (n bytes left), 0 when invalid.
size_t ValidSeq(const unsigned char* p, size_t n, unsigned* cp) {
  unsigned c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    // E0 with a second byte below A0 would be an overlong encoding; ED with A0 or more would
    // encode a surrogate.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] >= 0xA0) return 0;
    *cp = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    *cp = 0x10000;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // start marks the first byte not yet copied. Plain bytes are copied in runs, flushed before each
  // escape and at the end.
  size_t n = s.size(), i = 0, start = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!kEscape.esc[c]) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          AppendU(out, c);
      }
      start = ++i;
      continue;
    }
    unsigned cp = 0;
    size_t len = ValidSeq(p + i, n - i, &cp);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // These two are allowed raw in JSON strings but are line terminators in JavaScript source.
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.data() + start, i - start);
      AppendU(out, cp);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

void AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Go-style exponent: e-07 becomes e-7.
    char* e = static_cast<char*>(std::memchr(buf, 'e', r.ptr - buf));
    // A two-digit exponent spans four characters from 'e'; only then is its leading zero removed,
    // so e-300 or e+21 is left untouched.
    if (e && r.ptr - e == 4 && e[2] == '0') {
      e[2] = e[3];
      r.ptr--;
    }
  } else if (a >= 1e16) {
    // Every double this large is a whole number, and to_chars(fixed) would write its exact
    // digits (2^63 as 9223372036854775808). Go writes the shortest round-trip digits padded
    // with zeros (9223372036854776000); report bytes feed hashes, so match Go.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    char* e = static_cast<char*>(std::memchr(buf, 'e', r.ptr - buf));
    int exp = 0;
    std::from_chars(e + 2, r.ptr, exp);  // "e+NN": the exponent is 16..20 here
    const char* p = buf;
    if (*p == '-') out.push_back(*p++);
    int digits = 0;
    for (; p < e; p++) {
      if (*p == '.') continue;
      out.push_back(*p);
      digits++;
    }
    // Example 2^63: to_chars gives "9.223372036854776e+18", which has 16 digits and exponent 18,
    // so 18+1-16 = 3 zeros are appended.
    out.append(static_cast<size_t>(exp + 1 - digits), '0');
    return;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  }
  out.append(buf, r.ptr - buf);
}

void JsonWriter::NewLine(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  // count++ > 0 puts a comma before every member but the first. A key counts as the member, and
  // its value skips this step through after_key_.
  if (l.count++ > 0) out_.push_back(',');
  if (indent_ > 0) NewLine(stack_.size());
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_.push_back(c);
  stack_.push_back({c == '{', 0});
}

void JsonWriter::Close(char c) {
  size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty container closes right after its opening bracket, as {} or []; otherwise the closer
  // goes on its own line at the parent's depth. A matching Begin call is needed, since back() is
  // read from the stack.
  if (indent_ > 0 && count > 0) NewLine(stack_.size());
  out_.push_back(c);
}

JsonWriter& JsonWriter::BeginObject() {
  Open('{');
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  Close('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Open('[');
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  Close(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  AppendJsonString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr - buf);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  AppendJsonDouble(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (indent_ == 0) {
    out_.append(json);
    return *this;
  }
  // Re-indent a compact value to the current depth.
  size_t depth = stack_.size();
  // in_str and esc track string literals so that brackets, commas and colons inside them are
  // copied untouched; esc stops an escaped quote from ending the string.
  bool in_str = false, esc = false;
  for (size_t i = 0; i < json.size(); i++) {
    char c = json[i];
    if (in_str) {
      out_.push_back(c);
      if (esc)
        esc = false;
      else if (c == '\\')
        esc = true;
      else if (c == '"')
        in_str = false;
      continue;
    }
    switch (c) {
      case '"':
        in_str = true;
        out_.push_back(c);
        break;
      case '{':
      case '[':
        out_.push_back(c);
        // An empty container stays on one line, matching what Close writes.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out_.push_back(json[++i]);
        } else {
          NewLine(++depth);
        }
        break;
      case '}':
      case ']':
        NewLine(--depth);
        out_.push_back(c);
        break;
      case ',':
        out_.push_back(c);
        NewLine(depth);
        break;
      case ':':
        // The space matches Key's indented separator. Other characters, including any whitespace,
        // pass through unchanged, so the input must be compact.
        out_ += ": ";
        break;
      default:
        out_.push_back(c);
    }
  }
  return *this;
}

}  // namespace tw
