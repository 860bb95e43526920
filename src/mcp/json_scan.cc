/*
 * Checks JSON syntax without building a tree. Scanner walks a string_view with one byte position,
 * and its Skip methods advance over strings, numbers, literals and containers. SkipValue can hand
 * back the exact bytes of the value it passed. ReadString uses the same string check, then
 * DecodeString turns the raw token into text through ReadJsonEscape. IsValue requires one value
 * and nothing after it but space. ParseInt accepts only plain integer tokens.
 */
#include "mcp/json_scan.h"

#include <charconv>
#include <vector>

#include "base/json_escape.h"
#include "base/utf8.h"

namespace tw::mcp::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void Scanner::SkipSpace() {
  while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
}

bool Scanner::Consume(char c) {
  if (pos_ < s_.size() && s_[pos_] == c) {
    pos_++;
    return true;
  }
  return false;
}

// Checks one string token and leaves pos_ after the closing quote. Escapes go through
// ReadJsonEscape into a scratch buffer whose text is thrown away. On false, pos_ is left somewhere
// inside the token.
bool Scanner::SkipString() {
  if (!Consume('"')) return false;
  std::string decoded;
  while (pos_ < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      pos_++;
      return true;
    }
    // Unescaped control bytes are not allowed inside quotes, so a raw tab or newline fails the
    // token.
    if (c < 0x20) return false;
    if (c == '\\') {
      decoded.clear();  // only the check matters; at most four bytes, kept inline
      JsonEscapeRead r = ReadJsonEscape(s_, pos_, decoded);
      if (r.fault != JsonEscapeFault::kNone) return false;
      pos_ = r.pos;
      continue;
    }
    if (c < 0x80) {
      pos_++;
      continue;
    }
    // A byte of 0x80 or above starts a multibyte sequence. DecodeUtf8Char checks it, and pos_
    // moves over its whole length.
    Utf8Char u = DecodeUtf8Char(s_.substr(pos_));
    if (!u.valid) return false;
    pos_ += u.size;
  }
  // The input ended before a closing quote.
  return false;
}

// Follows the JSON number grammar. For example, "-" fails at the integer part, "1." fails for want
// of a fraction digit, "1e" fails for want of an exponent digit, and "1e+5" passes. A leading '+'
// or any other stray byte also lands here and fails.
bool Scanner::SkipNumber() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  Consume('-');
  // A leading 0 takes no more integer digits. In "01" the scan stops after the 0, and the caller
  // then rejects the 1 as an unexpected byte.
  if (Consume('0')) {
  } else if (digit()) {
    while (digit()) pos_++;
  } else {
    return false;
  }
  if (Consume('.')) {
    if (!digit()) return false;
    while (digit()) pos_++;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    pos_++;
    if (!Consume('+')) Consume('-');
    if (!digit()) return false;
    while (digit()) pos_++;
  }
  return true;
}

bool Scanner::SkipLiteral(std::string_view word) {
  // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of reading
  // past the end.
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

// Walks nested values without recursion. open holds '{' or '[' for each container still open.
// Opening a container reads the first key, if it is an object, and loops back to read the member
// value. After each scalar or empty container, the inner loop closes containers or takes a comma
// and the next key.
bool Scanner::SkipValue(std::string_view* raw) {
  SkipSpace();
  size_t begin = pos_;
  // Containers are walked with an explicit stack so that deep input cannot exhaust the
  // thread's stack.
  std::vector<char> open;
  for (;;) {
    SkipSpace();
    char c = Peek();
    bool ok;
    switch (c) {
      case '{':
      case '[':
        // Depth counts open containers, so kMaxNesting brackets opened at once is the most
        // allowed.
        if (open.size() >= static_cast<size_t>(kMaxNesting)) return false;
        pos_++;
        open.push_back(c);
        SkipSpace();
        // An empty container counts as a finished value, just like a scalar.
        if (Consume(c == '{' ? '}' : ']')) {
          open.pop_back();
          ok = true;
          break;
        }
        if (c == '{') {
          if (!SkipString()) return false;
          SkipSpace();
          if (!Consume(':')) return false;
        }
        continue;
      case '"':
        ok = SkipString();
        break;
      case 't':
        ok = SkipLiteral("true");
        break;
      case 'f':
        ok = SkipLiteral("false");
        break;
      case 'n':
        ok = SkipLiteral("null");
        break;
      // This also covers the end of input: Peek gives '\0', which SkipNumber refuses.
      default:
        ok = SkipNumber();
        break;
    }
    if (!ok) return false;
    // A value ended: close containers or move to the next member or element.
    for (;;) {
      if (open.empty()) {
        // begin was taken after the leading space, so raw holds neither leading nor trailing
        // space.
        if (raw) *raw = s_.substr(begin, pos_ - begin);
        return true;
      }
      SkipSpace();
      char top = open.back();
      if (Consume(top == '{' ? '}' : ']')) {
        open.pop_back();
        continue;
      }
      // After a comma, the next value must follow. In "[1,]" the ']' reaches SkipNumber and fails,
      // so trailing commas are refused.
      if (!Consume(',')) return false;
      if (top == '{') {
        SkipSpace();
        if (!SkipString()) return false;
        SkipSpace();
        if (!Consume(':')) return false;
      }
      break;
    }
  }
}

bool Scanner::ReadString(std::string* out) {
  // The position is taken before the quote, so the token passed to DecodeString includes both
  // quotes.
  size_t begin = pos_;
  if (!SkipString()) return false;
  return DecodeString(s_.substr(begin, pos_ - begin), out);
}

// Copies each run of bytes between backslashes in one append and decodes each escape through
// ReadJsonEscape. The raw bytes themselves are not checked again here.
bool DecodeString(std::string_view raw, std::string* out) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return false;
  out->clear();
  out->reserve(raw.size() - 2);
  size_t i = 1, end = raw.size() - 1;
  while (i < end) {
    size_t run = i;
    while (run < end && raw[run] != '\\') run++;
    out->append(raw.data() + i, run - i);
    i = run;
    if (i >= end) break;
    // A backslash just before the closing quote is refused. In the 4-byte token "a\" the backslash
    // sits at index 2 and the end is 3.
    if (i + 1 >= end) return false;
    JsonEscapeRead r = ReadJsonEscape(raw, i, *out);
    if (r.fault != JsonEscapeFault::kNone) return false;
    i = r.pos;
  }
  return true;
}

bool IsValue(std::string_view raw) {
  Scanner s(raw);
  if (!s.SkipValue()) return false;
  s.SkipSpace();
  return s.AtEnd();
}

// Accepts only an optional minus followed by digits. "007", "1.0" and "1e3" are refused, while "0"
// and "-0" pass.
bool ParseInt(std::string_view raw, long long* out) {
  if (raw.empty()) return false;
  size_t i = raw[0] == '-' ? 1 : 0;
  if (i >= raw.size()) return false;
  if (raw[i] == '0' && raw.size() > i + 1) return false;
  for (size_t k = i; k < raw.size(); k++)
    if (raw[k] < '0' || raw[k] > '9') return false;
  // from_chars reports result_out_of_range for values beyond 64 bits, for example
  // 9223372036854775808, so those return false.
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
  return r.ec == std::errc() && r.ptr == raw.data() + raw.size();
}

}  // namespace tw::mcp::json
