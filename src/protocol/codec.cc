/*
 * Turns a compiled package's rules into frames and back. Encode checks the command, sequence and
 * arguments, then writes one of two frame shapes. A delimiter frame is the start bytes,
 * separator-joined tokens and the end bytes. A binary frame has a fixed size, a length field, the
 * fields and an optional CRC-16/Modbus. Every decode entry point goes through Match, which tests a
 * complete frame against one rule and can produce one text per field; MatchMap turns those texts
 * into a name-keyed map. decode builds its plan from a declared field list with PlanFor, while
 * DecodeRule, DecodeTexts and MatchesRule use plans resolved at compile time.
 */
#include "protocol/codec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/crc.h"
#include "protocol/limits.h"

namespace tw::protocol {
namespace {

EncodeResult EncodeError(const char* code, std::string path, std::string message) {
  EncodeResult r;
  r.diagnostics.push_back(ErrorDiagnostic(code, std::move(path), std::move(message)));
  return r;
}

// Views n bytes of s starting at off as unsigned bytes; the caller keeps off + n within s.
std::span<const uint8_t> Bytes(std::string_view s, size_t off, size_t n) {
  return {reinterpret_cast<const uint8_t*>(s.data()) + off, n};
}

// The value a request field carries: its literal, the sequence or an argument.
int64_t FieldValue(const FieldPlan& f, int64_t sequence, const std::vector<int64_t>& args) {
  // A literal wins over an argument, and an argument over the sequence. A field with no literal
  // and an arg below zero carries the sequence number. args is in declaration order, so arg must
  // be below its size.
  if (f.has_literal) return f.literal_value;
  if (f.arg >= 0) return args[f.arg];
  return sequence;
}

// One token of a delimiter frame's body. Trivial, so the array of them that every match
// keeps on the stack costs nothing to set up.
struct Token {
  uint32_t start;
  uint32_t size;
};
using Tokens = std::array<Token, 64>;

// Splits the body of a delimiter frame into at most max tokens; returns the token count, or
// max + 1 when there are more.
size_t SplitTokens(std::string_view body, char sep, Tokens& out, size_t max) {
  // Example: body "A,12,,7" with ',' gives tokens {0,1}, {2,2}, {5,0} and {6,1} and returns 4. An
  // empty body still yields one empty token.
  size_t n = 0, start = 0;
  for (;;) {
    const void* hit = std::memchr(body.data() + start, sep, body.size() - start);
    size_t end =
        hit ? static_cast<size_t>(static_cast<const char*>(hit) - body.data()) : body.size();
    // The limit is checked before a token is stored. A body of exactly max tokens therefore
    // returns max, and only a separator after the max-th token yields max + 1.
    if (n == max) return max + 1;
    out[n++] = Token{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    if (!hit) return n;
    start = end + 1;
  }
}

// Token text of a field after the kind's check: canonical for decimals. Returns false when the
// token is not acceptable or differs from the literal.
bool TokenText(const FieldPlan& f, std::string_view token, std::string* text) {
  // Decimal tokens are parsed and re-rendered, so the text is the canonical form of the value. A
  // literal on a decimal field matches by value, and only when the literal itself is canonical.
  if (f.kind == FieldKind::kDecimal) {
    Result<int64_t> v = decimal(token);
    if (!v.ok()) return false;
    if (f.has_literal) {
      if (!f.literal_canonical || f.literal_value != *v) return false;
    }
    if (text) {
      text->clear();
      AppendDecimal(*text, *v);
    }
    return true;
  }
  // Non-decimal kinds compare and copy the raw token characters.
  if (f.has_literal && token != f.literal) return false;
  if (text) text->assign(token);
  return true;
}

bool BinaryText(const FieldPlan& f, std::string_view frame, std::string* text) {
  // Rejects any field whose byte range is negative or runs past the frame's end before reading it.
  if (f.offset < 0 || static_cast<size_t>(f.offset) + f.width > frame.size()) return false;
  // The value read is compared with the literal as a number. Its text is the decimal rendering
  // whatever the binary kind.
  int64_t v = FieldNumber(Bytes(frame, f.offset, f.width), f.kind, f.little);
  if (f.has_literal) {
    if (!f.literal_canonical || f.literal_value != v) return false;
  }
  if (text) {
    text->clear();
    AppendDecimal(*text, v);
  }
  return true;
}

// Checks the frame against the rule and, when texts is given, fills the field texts in the
// rule's field order.
bool Match(const Compiled& c, std::string_view frame, const RulePlan& rule,
           std::vector<std::string>* texts) {
  // Length frames must be exactly the rule's size. Literal fields are checked first, so a
  // non-matching rule is rejected before any texts are built.
  if (c.kind == FramingKind::kLength) {
    if (static_cast<int64_t>(frame.size()) != rule.size) return false;
    for (const FieldPlan& f : rule.fields)
      if (f.has_literal && !BinaryText(f, frame, nullptr)) return false;
    if (!texts) return true;
    texts->resize(rule.fields.size());
    for (size_t j = 0; j < rule.fields.size(); j++)
      if (!BinaryText(rule.fields[j], frame, &(*texts)[j])) return false;
    return true;
  }
  // A delimiter frame needs room for both the start and end bytes, must begin with the start bytes
  // and must end with the end bytes. The body between them is split on the separator.
  if (frame.size() < c.start.size() + c.end.size() || frame.substr(0, c.start.size()) != c.start ||
      frame.substr(frame.size() - c.end.size()) != c.end)
    return false;
  std::string_view body =
      frame.substr(c.start.size(), frame.size() - c.start.size() - c.end.size());
  Tokens tokens;
  size_t n = SplitTokens(body, c.separator, tokens, tokens.size());
  // The token count must equal the rule's field count exactly; extra or missing tokens fail the
  // match.
  if (n != rule.fields.size()) return false;
  auto token = [&](int32_t t) { return body.substr(tokens[t].start, tokens[t].size); };
  for (const FieldPlan& f : rule.fields) {
    // First pass: each field's token index must exist, and its text must satisfy the kind and the
    // literal. Texts are written only after the whole rule matches, so a failed delimiter match
    // leaves texts untouched.
    if (f.token < 0 || static_cast<size_t>(f.token) >= n) return false;
    if (!TokenText(f, token(f.token), nullptr)) return false;
  }
  if (!texts) return true;
  texts->resize(rule.fields.size());
  for (size_t j = 0; j < rule.fields.size(); j++) {
    const FieldPlan& f = rule.fields[j];
    // The first pass already accepted each token, so the result is not checked again here.
    TokenText(f, token(f.token), &(*texts)[j]);
  }
  return true;
}

// The field map of a matched frame: names to texts.
bool MatchMap(const Compiled& c, std::string_view frame, const RulePlan& rule, FieldMap* out) {
  std::vector<std::string> texts;
  if (!Match(c, frame, rule, &texts)) return false;
  // out is cleared only after a successful match, so on failure it keeps its previous contents.
  out->clear();
  for (size_t j = 0; j < rule.fields.size(); j++)
    out->emplace(std::string(rule.fields[j].name), std::move(texts[j]));
  return true;
}

// A plan for a field list that did not come from the compiled tables.
RulePlan PlanFor(const std::vector<Field>& fields, int64_t size) {
  RulePlan r;
  r.size = size;
  for (const Field& f : fields) {
    FieldPlan fp;
    fp.name = f.name;
    ParseFieldKind(f.kind, &fp.kind);
    fp.little = f.endian == "little";
    // Token and offset are clamped with -1 standing for absent, and width to 0..8, so the
    // narrowing casts to int32 cannot overflow whatever value was declared.
    fp.token = f.token ? static_cast<int32_t>(std::clamp<int64_t>(*f.token, -1, 64)) : -1;
    fp.offset = f.offset ? static_cast<int32_t>(std::clamp<int64_t>(*f.offset, -1, 1 << 20)) : -1;
    fp.width = static_cast<int32_t>(std::clamp<int64_t>(f.width, 0, 8));
    if (f.literal) {
      fp.has_literal = true;
      fp.literal = *f.literal;
      Result<int64_t> v = decimal(fp.literal);
      fp.literal_is_decimal = v.ok();
      // A literal is canonical when its parsed value renders back to exactly the same text. Only
      // canonical literals can match a decimal or binary field.
      fp.literal_canonical = v.ok() && DecimalText(*v) == fp.literal;
      if (v.ok()) fp.literal_value = *v;
    }
    r.fields.push_back(fp);
  }
  return r;
}

}  // namespace

EncodeResult Encode(const Compiled& c, std::string_view command, int64_t sequence,
                    const std::map<std::string, int64_t>& args) {
  // Checked before the command name is copied into the error path, so an oversized ID never
  // reaches a diagnostic path.
  if (command.size() > kMaxIdentifierBytes)
    return EncodeError(kLimitExceeded, "/commands", "command ID exceeds 128 bytes");
  std::string path = "/commands/";
  path += command;
  auto it = c.commands.find(std::string(command));
  if (it == c.commands.end()) return EncodeError(kBadArgument, path, "unknown command");
  const Command& cmd = c.p.commands[it->second];
  const CommandRule& rule = c.command_rules[it->second];
  // The sequence must lie in the package's declared min..max, both inclusive.
  if (sequence < c.p.sequence.min || sequence > c.p.sequence.max)
    return EncodeError(kBadArgument, path, "sequence outside declared range");
  // Equal counts, plus every declared argument found within its min..max, also rule out unknown
  // argument names, since map keys are unique. values ends up in declaration order, the order
  // FieldValue indexes.
  if (args.size() != cmd.args.size())
    return EncodeError(kBadArgument, path, "argument count mismatch");
  std::vector<int64_t> values(cmd.args.size());
  for (size_t a = 0; a < cmd.args.size(); a++) {
    const Argument& decl = cmd.args[a];
    auto v = args.find(decl.name);
    if (v == args.end() || v->second < decl.min || v->second > decl.max)
      return EncodeError(kBadArgument, path, "argument missing/outside range: " + decl.name);
    values[a] = v->second;
  }

  std::string frame;
  if (c.kind == FramingKind::kDelimiter) {
    // Reserves about 16 bytes per field; this only affects allocation.
    frame.reserve(c.start.size() + c.end.size() + 16 * rule.fields.size());
    frame += c.start;
    // by_token lists field indices in token order, so tokens are emitted by position. A literal is
    // written as its declared text, and any other field as the decimal of its value.
    for (size_t t = 0; t < rule.by_token.size(); t++) {
      if (t > 0) frame += c.separator;
      const FieldPlan& f = rule.fields[rule.by_token[t]];
      if (f.has_literal)
        frame += f.literal;
      else
        AppendDecimal(frame, FieldValue(f, sequence, values));
    }
    frame += c.end;
  } else {
    // Binary frames start as rule.size zero bytes, so bytes that no field covers stay zero. The
    // start bytes are copied to offset 0.
    frame.assign(static_cast<size_t>(rule.size), '\0');
    frame.replace(0, c.start.size(), c.start);
    auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
    // The length field holds the frame size minus the base. Example: a 10-byte rule with base 4
    // writes 6, and a width of 1 requires the result to be below 256.
    int64_t length = rule.size - c.length_base;
    if (length < 0 || length >= (int64_t{1} << (8 * c.length_width)))
      return EncodeError(kBadArgument, path, "message length cannot fit length field");
    std::span<uint8_t> lf(bytes + c.length_offset, static_cast<size_t>(c.length_width));
    (void)PutValue(lf, length, FieldKind::kUint, c.length_width, c.length_little);
    for (const FieldPlan& f : rule.fields) {
      // Binary fields need a numeric literal; a non-decimal literal reports decimal's own parse
      // error.
      if (f.has_literal && !f.literal_is_decimal)
        return EncodeError(kBadArgument, path, decimal(f.literal).message());
      int64_t v = FieldValue(f, sequence, values);
      std::span<uint8_t> dest(bytes + f.offset, static_cast<size_t>(f.width));
      if (Status s = PutValue(dest, v, f.kind, f.width, f.little); !s.ok())
        return EncodeError(kBadArgument, path, s.message());
    }
    // The checksum is written last because it covers bytes from checksum_start up to the final two
    // bytes, including the fields just written. With little endian, a CRC of 0x1234 is stored as
    // 0x34 then 0x12.
    if (c.has_checksum) {
      size_t n = frame.size();
      uint16_t crc = Crc16Modbus(std::string_view(frame).substr(
          static_cast<size_t>(c.checksum_start), n - 2 - static_cast<size_t>(c.checksum_start)));
      bytes[n - 2] = static_cast<uint8_t>(c.checksum_little ? crc : crc >> 8);
      bytes[n - 1] = static_cast<uint8_t>(c.checksum_little ? crc >> 8 : crc);
    }
  }
  // The finished frame is checked against the package's maxFrame only after it is built.
  if (static_cast<int64_t>(frame.size()) > c.max_frame)
    return EncodeError(kBadArgument, path, "encoded frame exceeds declared limit");
  EncodeResult r;
  r.frame = std::move(frame);
  return r;
}

std::optional<FieldMap> decode(const Compiled& c, std::string_view frame,
                               const std::vector<Field>& fields, int64_t size) {
  FieldMap out;
  // The plan is rebuilt from the declared fields on every call; DecodeRule instead takes a plan
  // compiled once.
  if (!MatchMap(c, frame, PlanFor(fields, size), &out)) return std::nullopt;
  return out;
}

bool DecodeRule(const Compiled& c, std::string_view frame, const RulePlan& rule, FieldMap* out) {
  return MatchMap(c, frame, rule, out);
}

bool DecodeTexts(const Compiled& c, std::string_view frame, const RulePlan& rule,
                 std::vector<std::string>* texts) {
  return Match(c, frame, rule, texts);
}

bool MatchesRule(const Compiled& c, std::string_view frame, const RulePlan& rule) {
  return Match(c, frame, rule, nullptr);
}

bool checkCRC(const Compiled& c, std::string_view frame) {
  if (!c.has_checksum) return true;
  // Frames too short to hold the two checksum bytes after checksum_start fail before the substring
  // is taken.
  if (frame.size() < 2 || static_cast<int64_t>(frame.size()) - 2 < c.checksum_start) return false;
  size_t n = frame.size();
  uint16_t crc = Crc16Modbus(frame.substr(static_cast<size_t>(c.checksum_start),
                                          n - 2 - static_cast<size_t>(c.checksum_start)));
  auto b0 = static_cast<uint8_t>(frame[n - 2]);
  auto b1 = static_cast<uint8_t>(frame[n - 1]);
  // The stored value is read in the package's byte order, the same order Encode writes it in.
  uint16_t stored = c.checksum_little ? static_cast<uint16_t>(b0 | (b1 << 8))
                                      : static_cast<uint16_t>((b0 << 8) | b1);
  return crc == stored;
}

}  // namespace tw::protocol
