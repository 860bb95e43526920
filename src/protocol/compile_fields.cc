/*
 * Checks the fields of one command or response rule against the framing already resolved in a
 * Compiled, and turns them into a RulePlan for matching. CheckFields walks the fields in document
 * order. For each field it checks name, placement, correlation role, source, wire range and
 * literal in turn, and returns the message of the first broken rule. Only when every field passes
 * does Index fill the plan's lookup tables. Disjoint then compares two filled plans to decide
 * whether any frame could match both: by token literals under delimiter framing, or by pinned
 * bytes under length framing.
 */
#include <algorithm>
#include <unordered_set>

#include "protocol/compile_rules.h"
#include "protocol/limits.h"

namespace tw::protocol::compile_rules {

// A NUL inside a name would make the NUL-joined lookup keys of the lifecycle and observer tables
// ambiguous, so it is refused here along with empty and over-long names.
bool ValidName(std::string_view s, size_t max) {
  return !s.empty() && s.size() <= max && s.find('\0') == std::string_view::npos;
}

namespace {

bool ValidEndian(std::string_view e) { return e == "little" || e == "big"; }

// Text passes only if decimal reads it and DecimalText prints it back byte for byte; for example
// "007", if read as 7, prints back as "7" and is rejected.
bool IsCanonicalDecimal(std::string_view text) {
  Result<int64_t> v = decimal(text);
  return v.ok() && DecimalText(*v) == text;
}

// Fills the tables used for matching and for the disjointness check.
void Index(RulePlan* r) {
  // Clearing first lets Index run again on a reused plan without stale entries.
  r->by_token.clear();
  r->pinned.clear();
  for (size_t j = 0; j < r->fields.size(); j++) {
    const FieldPlan& f = r->fields[j];
    if (!IsBinaryKind(f.kind)) {
      // by_token grows on demand and marks unfilled positions -1; CheckFields has already required
      // token positions 0..n-1 to be contiguous, so none stay -1 after a successful check.
      if (r->by_token.size() <= static_cast<size_t>(f.token)) r->by_token.resize(f.token + 1, -1);
      r->by_token[f.token] = static_cast<int32_t>(j);
      continue;
    }
    // A binary field without a literal takes a different value in each frame, so it pins no bytes.
    if (!f.has_literal) continue;
    // CheckFields allows only widths 1, 2 and 4, so four bytes always suffice; a literal that
    // PutValue refuses to encode pins nothing.
    uint8_t bytes[4] = {};
    std::span<uint8_t> dest(bytes, static_cast<size_t>(f.width));
    if (!PutValue(dest, f.literal_value, f.kind, f.width, f.little).ok()) continue;
    // Each encoded byte is recorded at its absolute frame offset, so a 2-byte literal at offset 3
    // contributes pairs at offsets 3 and 4.
    for (int32_t i = 0; i < f.width; i++) r->pinned.emplace_back(f.offset + i, bytes[i]);
  }
  // Sorting by offset is what lets Disjoint merge two pinned lists in one linear pass.
  std::sort(r->pinned.begin(), r->pinned.end());
  r->by_name.resize(r->fields.size());
  for (size_t j = 0; j < r->fields.size(); j++) r->by_name[j] = static_cast<int32_t>(j);
  // by_name orders field indices by name bytes, the order std::map gives a decoded field map;
  // names are unique, so the order is strict.
  std::sort(r->by_name.begin(), r->by_name.end(), [r](int32_t a, int32_t b) {
    return r->fields[static_cast<size_t>(a)].name < r->fields[static_cast<size_t>(b)].name;
  });
  r->empty_fields.clear();
  // Rebuilt from scratch with one empty value per field name.
  for (const FieldPlan& f : r->fields) r->empty_fields.emplace(f.name, std::string());
}

}  // namespace

// Returns an empty string when every rule holds, else the first failure message, and then plan is
// only partly filled. The FieldPlan views point into fields, and for requests into args, so both
// must outlive plan.
std::string CheckFields(const Compiled& c, const std::vector<Field>& fields, int64_t size,
                        const std::vector<Argument>* args, RulePlan* plan) {
  const Package& p = c.p;
  const bool length = c.kind == FramingKind::kLength;
  const bool request = args != nullptr;
  const int64_t header = static_cast<int64_t>(c.start.size());
  // A checksum, when present, takes the last two bytes of the message, so fields and the length
  // field must end before size - tail.
  const int64_t tail = c.has_checksum ? 2 : 0;

  if (fields.empty() || fields.size() > kMaxFieldsPerMessage) return "fields must be 1..64";
  if (length) {
    // The length field must end before the checksum and must be able to hold size - length_base.
    // With a 1-byte length and length_base 4, size 259 gives 255, which is below 256 and fits,
    // while size 260 gives 256 and fails.
    if (size < c.length_base || size > c.max_frame) return "message size outside bounded frame";
    if (c.length_offset + c.length_width > size - tail ||
        size - c.length_base >= (int64_t{1} << (8 * c.length_width)))
      return "length field overlaps checksum or cannot represent message size";
  }

  // Byte occupancy matters only for length framing; token framing tracks used_tokens instead.
  std::vector<bool> used_bytes(length ? static_cast<size_t>(size) : 0, false);
  // kMaxToken + 1 entries, so any accepted token indexes it directly.
  std::vector<bool> used_tokens(kMaxToken + 1, false);
  std::vector<bool> used_args(args ? args->size() : 0, false);
  // Views into fields, valid for the length of this call.
  std::unordered_set<std::string_view> names;
  bool have_sequence = false;
  int64_t max_token = -1;
  plan->fields.clear();
  plan->fields.reserve(fields.size());
  plan->size = size;
  // Stays -1 until a field named like p.sequence.field is seen; the check after the loop rejects a
  // rule without one.
  plan->sequence_field = -1;

  for (size_t j = 0; j < fields.size(); j++) {
    const Field& f = fields[j];
    FieldPlan fp;
    fp.name = f.name;
    // a. name
    if (!ValidName(f.name, kMaxNameBytes) || !names.insert(f.name).second)
      return "duplicate/invalid field name";
    // b. placement
    bool kind_ok = ParseFieldKind(f.kind, &fp.kind);
    if (!length) {
      // Delimiter framing: a token field needs a token in 0..kMaxToken not used by an earlier
      // field, must have no offset, width or endian, and must have a non-binary kind.
      if (!f.token || f.offset || *f.token < 0 || *f.token > kMaxToken || used_tokens[*f.token] ||
          f.width != 0 || !f.endian.empty() || !kind_ok || IsBinaryKind(fp.kind))
        return "invalid token field";
      used_tokens[*f.token] = true;
      fp.token = static_cast<int32_t>(*f.token);
      max_token = std::max(max_token, *f.token);
    } else {
      // Length framing: a binary field needs an offset at or after the header, width 1, 2 or 4, an
      // explicit endian and a binary kind, and must have no token.
      if (!f.offset || f.token || *f.offset < header ||
          (f.width != 1 && f.width != 2 && f.width != 4) || !ValidEndian(f.endian) || !kind_ok ||
          !IsBinaryKind(fp.kind))
        return "invalid binary field";
      int64_t off = *f.offset;
      // With size 10, a checksum and width 4, the largest allowed offset is 10 - 2 - 4 = 4,
      // filling bytes 4..7 and leaving 8..9 for the checksum.
      if (off > size - tail - f.width) return "binary field exceeds message/checksum";
      for (int64_t b = off; b < off + f.width; b++) {
        // Rejects overlap with an earlier field or with the length field; the check above already
        // keeps fields clear of the checksum bytes.
        if (used_bytes[b] || (b >= c.length_offset && b < c.length_offset + c.length_width))
          return "field overlaps another/length";
      }
      for (int64_t b = off; b < off + f.width; b++) used_bytes[b] = true;
      fp.offset = static_cast<int32_t>(off);
      fp.width = static_cast<int32_t>(f.width);
      fp.little = f.endian == "little";
    }
    // c. correlation field
    if (f.name == p.sequence.field) {
      // The correlation field must carry numbers: it may not be text or a literal, and a request
      // must fill it from seq. Both ends of the sequence range must fit its kind and width.
      if (fp.kind == FieldKind::kText || f.literal || (request && f.source != "seq"))
        return "sequence field must be numeric and dynamically sourced";
      if (!FitsWire(p.sequence.min, fp.kind, f.width) ||
          !FitsWire(p.sequence.max, fp.kind, f.width))
        return "sequence range does not fit correlation field";
      have_sequence = true;
      plan->sequence_field = static_cast<int32_t>(j);
    }
    // d. sources
    const Argument* arg = nullptr;
    if (request) {
      // A request field has exactly one of literal and source; having both or neither fails.
      if (f.literal.has_value() == !f.source.empty())
        return "request field requires exactly literal or source";
      if (!f.source.empty()) {
        if (f.source != "seq") {
          // Any source other than "seq" must start with "arg:" and name a declared argument; the
          // first argument with that name is used.
          if (f.source.rfind("arg:", 0) != 0) return "unsupported source";
          std::string_view name = std::string_view(f.source).substr(4);
          for (size_t a = 0; a < args->size(); a++) {
            if ((*args)[a].name == name) {
              arg = &(*args)[a];
              // Marking the argument as carried lets the unused-argument check after the loop
              // pass.
              used_args[a] = true;
              fp.arg = static_cast<int32_t>(a);
              break;
            }
          }
          if (!arg) return "unknown argument source";
        }
        fp.source = f.source;
      }
    } else if (!f.source.empty()) {
      // Response fields get their values from received frames, so a source is refused.
      return "response source not supported";
    }
    // e. wire ranges
    if (IsBinaryKind(fp.kind)) {
      // Each value a binary field can take must fit its wire kind and width: the literal, both
      // ends of the sequence range, or both ends of the argument's [min, max].
      if (f.literal) {
        Result<int64_t> v = decimal(*f.literal);
        if (!v.ok() || !FitsWire(*v, fp.kind, f.width)) return "numeric literal out of wire range";
      }
      if (request && f.source == "seq" &&
          (!FitsWire(p.sequence.min, fp.kind, f.width) ||
           !FitsWire(p.sequence.max, fp.kind, f.width)))
        return "sequence does not fit wire field";
      if (arg && (!FitsWire(arg->min, fp.kind, f.width) || !FitsWire(arg->max, fp.kind, f.width)))
        return "argument does not fit wire field";
    }
    // f. literals
    if (f.literal) {
      const std::string& lit = *f.literal;
      if (lit.size() > kMaxLiteralBytes) return "literal too long";
      if (fp.kind == FieldKind::kText) {
        // A text literal containing the separator or the terminator would split or end the frame,
        // so no frame could match it as one token.
        if ((c.separator != 0 && lit.find(c.separator) != std::string::npos) ||
            (!c.end.empty() && lit.find(c.end) != std::string::npos))
          return "text literal contains delimiter";
      } else if (!IsCanonicalDecimal(lit)) {
        // Numeric literals must be canonical, so that Disjoint's comparison of literal text for
        // same-kind fields agrees with comparison by value.
        return "numeric literal must be canonical int64";
      }
      fp.has_literal = true;
      fp.literal = lit;
      // Text literals are parsed too: literal_is_decimal and literal_value let Disjoint compare a
      // text literal with a numeric literal of another kind.
      Result<int64_t> v = decimal(lit);
      fp.literal_is_decimal = v.ok();
      fp.literal_canonical = v.ok() && DecimalText(*v) == lit;
      if (v.ok()) fp.literal_value = *v;
    }
    plan->fields.push_back(fp);
  }

  if (!have_sequence) return "correlation sequence field missing";
  for (bool u : used_args)
    if (!u) return "unused argument";
  // Text rules carry no size. For binary rules the checksum must start before its own two bytes,
  // so that it covers at least one byte.
  if (!length) {
    if (size != 0) return "text size must be omitted";
    // Tokens are unique, so a largest token equal to count - 1 means positions 0..n-1 are all
    // used; three fields at tokens 0, 1 and 3 fail.
    if (max_token != static_cast<int64_t>(fields.size()) - 1)
      return "token positions must be contiguous";
  } else if (size < c.length_base || size > c.max_frame ||
             (c.has_checksum && c.checksum_start >= size - 2)) {
    return "invalid binary message size/checksum coverage";
  }
  // Index runs only after every field has passed, so its tables never hold a rejected plan.
  Index(plan);
  return {};
}

// Returns true only when the rules differ in size or at a position both fix; false means some
// frame may match both rules.
bool Disjoint(const Compiled& c, const RulePlan& a, const RulePlan& b) {
  if (a.size != b.size) return true;
  if (c.kind == FramingKind::kDelimiter) {
    // Token rules with different field counts split into different numbers of tokens, so no frame
    // can match both.
    if (a.fields.size() != b.fields.size()) return true;
    // Both rules have contiguous tokens of the same count, so their by_token tables have equal
    // length and hold no -1 entries.
    for (size_t t = 0; t < a.by_token.size(); t++) {
      const FieldPlan& fa = a.fields[a.by_token[t]];
      const FieldPlan& fb = b.fields[b.by_token[t]];
      // A position where either rule takes a dynamic value can match anything and separates
      // nothing.
      if (!fa.has_literal || !fb.has_literal) continue;
      // Same-kind literals compare as text, which is exact because numeric literals are canonical.
      // Literals of different kinds differ unless both read as the same integer, so text "5" and a
      // numeric 5 may collide.
      if (fa.kind == fb.kind) {
        if (fa.literal != fb.literal) return true;
      } else if (!fa.literal_is_decimal || !fb.literal_is_decimal ||
                 fa.literal_value != fb.literal_value) {
        return true;
      }
    }
    return false;
  }
  const auto& pa = a.pinned;
  const auto& pb = b.pinned;
  size_t i = 0, j = 0;
  // Merge over two offset-sorted lists: only offsets pinned by both rules can separate them, so a
  // rule pinning (4, 0x01) and one pinning (4, 0x02) are disjoint.
  while (i < pa.size() && j < pb.size()) {
    if (pa[i].first < pb[j].first) {
      i++;
    } else if (pb[j].first < pa[i].first) {
      j++;
    } else {
      if (pa[i].second != pb[j].second) return true;
      i++;
      j++;
    }
  }
  return false;
}

}  // namespace tw::protocol::compile_rules
