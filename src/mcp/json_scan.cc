#include "mcp/json_scan.h"

#include <charconv>
#include <vector>

#include "base/utf8.h"

namespace tw::mcp::json {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view s, size_t at, unsigned* out) {
  if (at + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t i = 0; i < 4; i++) {
    int d = HexDigit(s[at + i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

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

bool Scanner::SkipString() {
  if (!Consume('"')) return false;
  while (pos_ < s_.size()) {
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      pos_++;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (pos_ + 1 >= s_.size()) return false;
      char e = s_[pos_ + 1];
      if (e == 'u') {
        unsigned v;
        if (!Hex4(s_, pos_ + 2, &v)) return false;
        pos_ += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't')
        return false;
      pos_ += 2;
      continue;
    }
    if (c < 0x80) {
      pos_++;
      continue;
    }
    Utf8Char u = DecodeUtf8Char(s_.substr(pos_));
    if (!u.valid) return false;
    pos_ += u.size;
  }
  return false;
}

bool Scanner::SkipNumber() {
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  Consume('-');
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
  if (s_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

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
        if (open.size() >= static_cast<size_t>(kMaxNesting)) return false;
        pos_++;
        open.push_back(c);
        SkipSpace();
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
      default:
        ok = SkipNumber();
        break;
    }
    if (!ok) return false;
    // A value ended: close containers or move to the next member or element.
    for (;;) {
      if (open.empty()) {
        if (raw) *raw = s_.substr(begin, pos_ - begin);
        return true;
      }
      SkipSpace();
      char top = open.back();
      if (Consume(top == '{' ? '}' : ']')) {
        open.pop_back();
        continue;
      }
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
  size_t begin = pos_;
  if (!SkipString()) return false;
  return DecodeString(s_.substr(begin, pos_ - begin), out);
}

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
    if (i + 1 >= end) return false;
    char e = raw[i + 1];
    switch (e) {
      case '"':
        out->push_back('"');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case '/':
        out->push_back('/');
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        unsigned v;
        if (!Hex4(raw, i + 2, &v)) return false;
        i += 6;
        if (v >= 0xD800 && v <= 0xDBFF) {
          unsigned lo;
          if (i + 1 < end && raw[i] == '\\' && raw[i + 1] == 'u' && Hex4(raw, i + 2, &lo) &&
              lo >= 0xDC00 && lo <= 0xDFFF) {
            i += 6;
            AppendUtf8(*out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
          } else {
            AppendUtf8(*out, 0xFFFD);
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          AppendUtf8(*out, 0xFFFD);
        } else {
          AppendUtf8(*out, v);
        }
        continue;
      }
      default:
        return false;
    }
    i += 2;
  }
  return true;
}

bool IsValue(std::string_view raw) {
  Scanner s(raw);
  if (!s.SkipValue()) return false;
  s.SkipSpace();
  return s.AtEnd();
}

bool ParseInt(std::string_view raw, long long* out) {
  if (raw.empty()) return false;
  size_t i = raw[0] == '-' ? 1 : 0;
  if (i >= raw.size()) return false;
  if (raw[i] == '0' && raw.size() > i + 1) return false;
  for (size_t k = i; k < raw.size(); k++)
    if (raw[k] < '0' || raw[k] > '9') return false;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), *out);
  return r.ec == std::errc() && r.ptr == raw.data() + raw.size();
}

}  // namespace tw::mcp::json
