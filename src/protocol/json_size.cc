/*
 * Computes the exact length of report JSON mostly without writing it, summing digit counts, key
 * lengths, quotes and container punctuation. Only doubles, strings that need escaping and
 * diagnostics are actually serialized to be measured, and DoubleSizeCache memoises double lengths
 * by bit pattern.
 */
#include "protocol/json_size.h"

#include <bit>

#include "base/json_writer.h"

namespace tw::protocol {
namespace {

// Decimal digit count by repeated division; 0 gives 1, 12345 gives 5.
size_t UintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    n++;
  }
  return n;
}

size_t IntSize(int64_t v) {
  if (v >= 0) return UintSize(static_cast<uint64_t>(v));
  // The magnitude is taken in unsigned arithmetic so INT64_MIN does not overflow; the extra 1 is
  // the minus sign, e.g. -42 gives 3.
  return 1 + UintSize(0 - static_cast<uint64_t>(v));
}

size_t DoubleSize(double v) {
  std::string s;
  AppendJsonDouble(s, v);
  return s.size();
}

// A key with its quotes and colon (keys here are plain ASCII).
constexpr size_t Key(std::string_view k) { return k.size() + 3; }

// Brackets plus the commas between n members.
size_t Container(size_t n) { return 2 + (n ? n - 1 : 0); }

size_t SpanSize(const Span& s) {
  return Container(3) + Key("recordID") + UintSize(s.recordID) + Key("start") + IntSize(s.start) +
         Key("end") + IntSize(s.end);
}

size_t MeasurementSize(const Measurement& m) {
  size_t strings = JsonStringSize(m.command) + JsonStringSize(m.unit) + JsonStringSize(m.series);
  for (const auto& [k, v] : m.args) strings += JsonStringSize(k) + 1;
  return MeasurementJsonSize(m, strings, DoubleSize(m.value));
}

}  // namespace

size_t JsonStringSize(std::string_view s) {
  for (unsigned char c : s) {
    // Any byte the writer may escape, including non-ASCII, <, > and &, sends the string through
    // AppendJsonString to measure real output; otherwise it is the bytes plus two quotes, e.g. abc
    // gives 5.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      std::string out;
      AppendJsonString(out, s);
      return out.size();
    }
  }
  return s.size() + 2;
}

// strings must already include the command, unit and series values and each args key with its
// colon; this adds the nine keys, punctuation, integers and source spans.
size_t MeasurementJsonSize(const Measurement& m, size_t strings, size_t value_size) {
  size_t n = strings + Container(9) + Key("args") + Container(m.args.size()) + Key("atMS") +
             IntSize(m.atMS) + Key("command") + Key("sequence") + IntSize(m.sequence) +
             Key("generation") + UintSize(m.generation) + Key("value") + value_size + Key("unit") +
             Key("series") + Key("source") + JsonSize(m.source);
  for (const auto& [k, v] : m.args) n += IntSize(v);
  return n;
}

size_t DoubleSizeCache::Size(double v) {
  auto bits = std::bit_cast<uint64_t>(v);
  // The bit pattern is multiplied by a fixed odd constant and the top eight bits pick one of 256
  // two-way sets; a stored size of 0 marks an empty entry.
  size_t set = (bits * 0x9E3779B97F4A7C15ull) >> 56;
  for (size_t way = 0; way < 2; way++) {
    const Entry& e = entries_[2 * set + way];
    if (e.size != 0 && e.bits == bits) {
      last_[set] = static_cast<uint8_t>(way);
      return e.size;
    }
  }
  // On a miss the way not used most recently is replaced.
  size_t way = last_[set] ^ 1;
  Entry& e = entries_[2 * set + way];
  e.bits = bits;
  e.size = static_cast<uint32_t>(DoubleSize(v));
  last_[set] = static_cast<uint8_t>(way);
  return e.size;
}

size_t JsonSize(const std::vector<Span>& spans) {
  size_t n = Container(spans.size());
  for (const Span& s : spans) n += SpanSize(s);
  return n;
}

size_t JsonSize(const std::map<std::string, std::string>& fields) {
  size_t n = Container(fields.size());
  for (const auto& [k, v] : fields) n += JsonStringSize(k) + 1 + JsonStringSize(v);
  return n;
}

size_t JsonSize(const std::vector<Measurement>& m) {
  size_t n = Container(m.size());
  for (const Measurement& x : m) n += MeasurementSize(x);
  return n;
}

// An omitted fields map counts a fixed four characters in place of the fields object.
size_t JsonSize(const Result& r) {
  return Container(10) + Key("startedAtMS") + IntSize(r.startedAtMS) + Key("completedAtMS") +
         IntSize(r.completedAtMS) + Key("command") + JsonStringSize(r.command) + Key("sequence") +
         IntSize(r.sequence) + Key("generation") + UintSize(r.generation) + Key("state") +
         JsonStringSize(r.state) + Key("outcome") + JsonStringSize(r.outcome) + Key("fields") +
         (r.fieldsOmitted ? 4 : JsonSize(r.fields)) + Key("requestSource") +
         JsonSize(r.requestSource) + Key("responseSource") + JsonSize(r.responseSource);
}

size_t JsonSize(const Diagnostic& d) {
  JsonWriter w;
  WriteJson(w, d);
  return w.str().size();
}

}  // namespace tw::protocol
