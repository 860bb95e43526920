/*
 * Compiles a package document into a Compiled value. Compile caps the input size and reads it
 * strictly into Compiled::p. A Compiler then checks the rules in a fixed order, fills the lookup
 * tables, framing values and per-rule plans of that same object, and stops at the first broken
 * rule. Responses are compiled before commands because each command resolves its response IDs
 * through the responses map. Selector overlap, lifecycle and observer checks come last because
 * they need both rule tables. Success yields the package with a SHA-256 hex of the raw bytes; any
 * failure, exceptions included, yields one error diagnostic and no package.
 */
#include "protocol/compile.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "base/crypto.h"
#include "base/hex.h"
#include "protocol/compile_rules.h"
#include "protocol/json_tree.h"
#include "protocol/limits.h"
#include "protocol/strict.h"
#include "protocol/version.h"

namespace tw::protocol {
namespace {

using compile_rules::ValidName;

// The first broken rule: its diagnostic code, its JSON-pointer-style path and its message.
struct Failure {
  const char* code;
  std::string path;
  std::string message;
};

class Compiler {
 public:
  // p_ aliases c.p, so the package must already be read into c before Run; every table Run fills
  // is written into c.
  explicit Compiler(Compiled& c) : c_(c), p_(c.p) {}

  // Applies the rules after strict reading, in order; returns the first one broken.
  std::optional<Failure> Run() {
    const Package& p = p_;
    if (p.schemaVersion != kSchemaVersion)
      return Failure{kUnsupportedVersion, "/schemaVersion", "only experimental 0.1 is supported"};
    if (!ValidName(p.id, kMaxIdentifierBytes) || p.version.empty() ||
        p.version.size() > kMaxVersionBytes || p.description.size() > kMaxDescriptionBytes ||
        p.provenance.size() > kMaxProvenanceBytes)
      return Failure{kBadSchema, "", "invalid metadata lengths"};
    // Capabilities must be known names and unique. caps_ keeps them for the Has checks in the
    // framing and sequence checks, so this loop must come before those.
    for (const std::string& cap : p.capabilities) {
      if (!OneOf(cap, kCapabilityNames))
        return Failure{kUnsupportedCapability, "/capabilities", cap};
      if (!caps_.insert(cap).second)
        return Failure{kBadSchema, "/capabilities", "duplicate capability"};
    }
    // Start bytes are hex text decoded to raw bytes and at least one is required. End may be empty
    // here; each framing kind then constrains it.
    Result<std::string> start = HexDecode(p.framing.startHex);
    if (!start.ok() || start->empty() || start->size() > kMaxHeaderBytes)
      return Failure{kBadSchema, "/framing/startHex", "require 1..16 header bytes"};
    c_.start = std::move(*start);
    Result<std::string> end = HexDecode(p.framing.endHex);
    if (!end.ok() || end->size() > kMaxHeaderBytes)
      return Failure{kBadSchema, "/framing/endHex", "invalid delimiter"};
    c_.end = std::move(*end);
    if (p.framing.maxFrame < kMinFrameBytes || p.framing.maxFrame > kMaxFrameBytes)
      return Failure{kLimitExceeded, "/framing/maxFrame", "frame limit must be 4..16384"};
    c_.max_frame = p.framing.maxFrame;
    // sequence and fsm are required capabilities for every package, whatever the framing.
    if (!Has("sequence") || !Has("fsm"))
      return Failure{kUnsupportedCapability, "/capabilities", "sequence and fsm must be declared"};
    if (auto f = Framing()) return f;
    const Sequence& s = p.sequence;
    // The span max − min must be below kSequenceRange, so the inclusive range holds at most
    // kSequenceRange values.
    if (s.field.empty() || s.min < 0 || s.max > kSequenceMax || s.min > s.max ||
        s.max - s.min > kSequenceRange - 1 || !OneOf(s.reuse, kSequenceReuse))
      return Failure{kBadSchema, "/sequence",
                     "bounded range <=4096 and reuse never/completed required"};
    if (p.commands.empty() || p.commands.size() > kMaxRules || p.responses.empty() ||
        p.responses.size() > kMaxRules)
      return Failure{kLimitExceeded, "", "commands/responses must be 1..128"};
    if (auto f = Responses()) return f;
    if (auto f = Commands()) return f;
    // Each pair is compared once (a < b): n rules need n(n−1)/2 checks, e.g. 8128 for 128. A
    // single overlapping pair fails the whole package.
    for (size_t a = 0; a < c_.command_rules.size(); a++)
      for (size_t b = a + 1; b < c_.command_rules.size(); b++)
        if (!compile_rules::Disjoint(c_, c_.command_rules[a], c_.command_rules[b]))
          return Failure{kAmbiguousRule, "/commands", "overlapping command selectors"};
    for (size_t a = 0; a < c_.response_rules.size(); a++)
      for (size_t b = a + 1; b < c_.response_rules.size(); b++)
        if (!compile_rules::Disjoint(c_, c_.response_rules[a], c_.response_rules[b]))
          return Failure{kAmbiguousRule, "/responses", "overlapping response selectors"};
    // CheckLifecycle and CheckObserver report success as an empty message.
    if (std::string m = compile_rules::CheckLifecycle(c_); !m.empty())
      return Failure{kBadSchema, "/lifecycle", std::move(m)};
    if (p.observer) {
      if (std::string m = compile_rules::CheckObserver(c_); !m.empty())
        return Failure{kBadSchema, "/observer", std::move(m)};
    }
    return std::nullopt;
  }

 private:
  bool Has(std::string_view cap) const { return caps_.count(cap) > 0; }

  std::optional<Failure> Framing() {
    const tw::protocol::Framing& f = p_.framing;
    // Length framing needs no end bytes, no separator, a length field, and both the framing.length
    // and fields.binary capabilities.
    if (f.kind == "length") {
      c_.kind = FramingKind::kLength;
      if (!Has("framing.length") || !Has("fields.binary") || !c_.end.empty() ||
          !f.separator.empty() || !f.length)
        return Failure{kBadSchema, "/framing",
                       "length framing requires length and binary fields, no separator/end"};
      const Length& l = *f.length;
      // The length field must sit after the start bytes and inside maxFrame, and the base must be
      // at or past the field's end. Example: 2 start bytes, offset 2 and width 1 allow any base
      // from 3 up to maxFrame.
      if (l.offset < static_cast<int64_t>(c_.start.size()) || (l.width != 1 && l.width != 2) ||
          l.offset > f.maxFrame - l.width || l.base < l.offset + l.width || l.base > f.maxFrame ||
          (l.endian != "little" && l.endian != "big"))
        return Failure{kBadSchema, "/framing/length", "invalid bounded length field"};
      c_.length_offset = l.offset;
      c_.length_width = l.width;
      c_.length_little = l.endian == "little";
      c_.length_base = l.base;
      if (f.checksum) {
        const Checksum& k = *f.checksum;
        if (k.algorithm != "crc16-modbus" || !Has("checksum.crc16-modbus"))
          return Failure{kUnsupportedCapability, "/framing/checksum",
                         "only declared crc16-modbus supported"};
        // Only end −2 is accepted: the checksum occupies the frame's final two bytes and covers
        // [start, length−2).
        if (k.start < 0 || k.end != -2 || (k.endian != "little" && k.endian != "big"))
          return Failure{kBadSchema, "/framing/checksum",
                         "coverage is [start,len-2), checksum in final 2 bytes"};
        c_.has_checksum = true;
        c_.checksum_start = k.start;
        c_.checksum_little = k.endian == "little";
      }
      return std::nullopt;
    }
    if (f.kind == "delimiter") {
      c_.kind = FramingKind::kDelimiter;
      // The separator is one ASCII byte found in neither the start nor the end bytes, and length
      // and checksum are not allowed with delimiters.
      bool ok = Has("framing.delimiter") && Has("fields.tokens") && !c_.end.empty() &&
                f.separator.size() == 1 && static_cast<unsigned char>(f.separator[0]) < 0x80 &&
                c_.start.find(f.separator[0]) == std::string::npos &&
                c_.end.find(f.separator[0]) == std::string::npos && !f.length && !f.checksum;
      if (!ok)
        return Failure{kBadSchema, "/framing",
                       "delimiter requires start/end + single ASCII separator, no length/checksum"};
      c_.separator = f.separator[0];
      return std::nullopt;
    }
    // Any other framing kind is reported by its own name.
    return Failure{kUnsupportedCapability, "/framing/kind", f.kind};
  }

  std::optional<Failure> Responses() {
    // response_rules is sized up front and indexed like p_.responses. responses maps each ID to
    // that index so Commands can resolve it.
    c_.response_rules.resize(p_.responses.size());
    for (size_t i = 0; i < p_.responses.size(); i++) {
      const Response& r = p_.responses[i];
      std::string path = "/responses/" + std::to_string(i);
      // IDs must be valid names and unique. The map entry is added at the end of each pass, so a
      // later duplicate finds the earlier one.
      if (!ValidName(r.id, kMaxIdentifierBytes) || c_.responses.count(r.id))
        return Failure{kBadSchema, path, "empty/duplicate response id"};
      if (!OneOf(r.event, kResponseEvents))
        return Failure{kUnsupportedCapability, path + "/event", r.event};
      ResponseRule& rule = c_.response_rules[i];
      std::string m = compile_rules::CheckFields(c_, r.fields, r.size, nullptr, &rule);
      if (!m.empty()) return Failure{kBadSchema, path, std::move(m)};
      // The event is stored as an offset from kPending: pending adds 0, success 1 and any other
      // accepted event 2. The RequestEvent enum must keep those three consecutive and in that
      // order.
      rule.event = static_cast<RequestEvent>(static_cast<int>(RequestEvent::kPending) +
                                             (r.event == "pending"   ? 0
                                              : r.event == "success" ? 1
                                                                     : 2));
      c_.responses.emplace(r.id, i);
    }
    return std::nullopt;
  }

  static bool HasField(const Response& r, std::string_view name) {
    for (const Field& f : r.fields)
      if (f.name == name) return true;
    return false;
  }

  static int32_t FieldIndex(const Response& r, std::string_view name) {
    for (size_t j = 0; j < r.fields.size(); j++)
      if (r.fields[j].name == name) return static_cast<int32_t>(j);
    return -1;
  }

  // The tables the runner uses to act on a command's responses without looking names up.
  static void Link(const Package& p, const Command& cmd, CommandRule& rule) {
    // success_fields has one entry per allowed response, in rule.responses order. Only success
    // responses get field indices; the other entries stay empty.
    rule.success_fields.assign(rule.responses.size(), {});
    for (size_t k = 0; k < rule.responses.size(); k++) {
      const Response& r = p.responses[static_cast<size_t>(rule.responses[k])];
      if (r.event != "success") continue;
      for (const Guard& g : cmd.successGuards)
        rule.success_fields[k].guards.push_back(FieldIndex(r, g.field));
      for (const Metric& m : cmd.metrics)
        rule.success_fields[k].metrics.push_back(FieldIndex(r, m.field));
    }
    rule.args_by_name.resize(cmd.args.size());
    // args_by_name holds argument indices sorted by argument name; e.g. args speed then mode give
    // [1, 0].
    for (size_t a = 0; a < cmd.args.size(); a++) rule.args_by_name[a] = static_cast<int32_t>(a);
    std::sort(rule.args_by_name.begin(), rule.args_by_name.end(), [&](int32_t a, int32_t b) {
      return cmd.args[static_cast<size_t>(a)].name < cmd.args[static_cast<size_t>(b)].name;
    });
  }

  std::optional<Failure> Commands() {
    c_.command_rules.resize(p_.commands.size());
    for (size_t i = 0; i < p_.commands.size(); i++) {
      const Command& cmd = p_.commands[i];
      std::string path = "/commands/" + std::to_string(i);
      auto fail = [&](std::string m) { return Failure{kBadSchema, path, std::move(m)}; };
      // The ID must be new among commands, which are looked up separately from responses. The
      // timeout must be within 1..kMaxTimeoutMS and the argument count bounded.
      if (!ValidName(cmd.id, kMaxIdentifierBytes) || c_.commands.count(cmd.id) ||
          cmd.timeoutMS < 1 || cmd.timeoutMS > kMaxTimeoutMS || cmd.args.size() > kMaxArguments)
        return fail("invalid command id/timeout/argument limit");
      // names holds views into cmd.args, which outlive this loop, and rejects duplicate argument
      // names.
      std::unordered_set<std::string_view> names;
      for (const Argument& a : cmd.args) {
        if (!ValidName(a.name, kMaxNameBytes) || !names.insert(a.name).second || a.min > a.max)
          return fail("invalid/duplicate argument");
      }
      CommandRule& rule = c_.command_rules[i];
      std::string m = compile_rules::CheckFields(c_, cmd.fields, cmd.size, &cmd.args, &rule);
      if (!m.empty()) return fail(std::move(m));
      if (cmd.responses.empty() || cmd.responses.size() > kMaxRules)
        return fail("responses required");
      // allows_response is indexed by response position and marks the responses this command
      // accepts; a response listed twice fails here.
      rule.allows_response.assign(p_.responses.size(), false);
      bool success = false;
      for (const std::string& id : cmd.responses) {
        auto it = c_.responses.find(id);
        if (it == c_.responses.end() || rule.allows_response[it->second])
          return fail("missing/duplicate response reference");
        rule.allows_response[it->second] = true;
        rule.responses.push_back(static_cast<int32_t>(it->second));
        const Response& r = p_.responses[it->second];
        // Guards and metrics are checked against each success response the command lists, so each
        // guard and metric field must exist in all of them.
        if (r.event != "success") continue;
        success = true;
        for (const Guard& g : cmd.successGuards) {
          if (!HasField(r, g.field) || g.oneOf.empty() || g.oneOf.size() > kMaxGuardValues)
            return fail("guard field/reference/value count invalid");
        }
        for (const Metric& mt : cmd.metrics) {
          if (!std::isfinite(mt.scale) || !std::isfinite(mt.offset) || !HasField(r, mt.field) ||
              mt.unit.empty() || mt.unit.size() > kMaxNameBytes || mt.series.empty() ||
              mt.series.size() > kMaxIdentifierBytes)
            return fail("metric field/unit/series invalid");
        }
      }
      // At least one referenced response must be a success response.
      if (!success || cmd.metrics.size() > kMaxMetricsPerCommand ||
          cmd.successGuards.size() > kMaxGuards)
        return fail("success response and bounded guards/metrics required");
      // Link runs only after every check has passed, and the ID enters commands last, so duplicate
      // detection sees only fully compiled commands.
      Link(p_, cmd, rule);
      c_.commands.emplace(cmd.id, i);
    }
    return std::nullopt;
  }

  Compiled& c_;
  const Package& p_;
  std::set<std::string, std::less<>> caps_;
};

CompileResult Failed(const char* code, std::string path, std::string message) {
  CompileResult r;
  r.diagnostics.push_back(ErrorDiagnostic(code, std::move(path), std::move(message)));
  return r;
}

}  // namespace

CompileResult Compile(std::string_view data) {
  // Oversized input is rejected before any parsing or allocation.
  if (data.size() > kMaxPackageBytes) return Failed(kLimitExceeded, "", "package exceeds 256KiB");
  try {
    auto c = std::make_shared<Compiled>();
    if (Status s = strict(data, c->p); !s.ok()) {
      // A reading failure counts as a limit breach only when its message is exactly
      // kJsonLimitMessage; any other reading error is a schema error.
      return Failed(s.message() == kJsonLimitMessage ? kLimitExceeded : kBadSchema, "",
                    s.message());
    }
    if (std::optional<Failure> f = Compiler(*c).Run())
      return Failed(f->code, std::move(f->path), std::move(f->message));
    // The hash is over the raw input bytes, so documents that differ only in whitespace hash
    // differently.
    c->hash = Sha256Hex(data);
    c->MeasureJsonStrings();
    CompileResult r;
    r.compiled = std::move(c);
    return r;
  } catch (const std::bad_alloc&) {
    return Failed(kLimitExceeded, "", "out of memory while compiling package");
  } catch (const std::exception& e) {
    return Failed(kBadSchema, "", std::string("package cannot be compiled: ") + e.what());
  }
}

}  // namespace tw::protocol
