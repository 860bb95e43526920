// The frame codec: the exact bytes of a command, the field texts of a received frame, and the
// frame checksum. Pure functions of a Compiled package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/compiled.h"
#include "protocol/diagnostic.h"

namespace tw::protocol {

// Field name to text: token characters, canonical decimals, or the decimal text of a binary
// field's value.
using FieldMap = std::map<std::string, std::string>;

struct EncodeResult {
  std::string frame;                    // empty on failure
  std::vector<Diagnostic> diagnostics;  // empty on success, else one error
};

EncodeResult Encode(const Compiled& c, std::string_view command, int64_t sequence,
                    const std::map<std::string, int64_t>& args);

// Tries one rule against a complete frame. The rule's field list and size as declared.
std::optional<FieldMap> decode(const Compiled& c, std::string_view frame,
                               const std::vector<Field>& fields, int64_t size);
// The same with a rule resolved at compile time (Compiled::command_rules, response_rules).
bool DecodeRule(const Compiled& c, std::string_view frame, const RulePlan& rule, FieldMap* out);
// The same as one text per rule field, in the rule's field order; a reused texts vector keeps
// its strings' capacity from frame to frame.
bool DecodeTexts(const Compiled& c, std::string_view frame, const RulePlan& rule,
                 std::vector<std::string>* texts);
// Whether the frame matches the rule, without building its field texts.
bool MatchesRule(const Compiled& c, std::string_view frame, const RulePlan& rule);

// True when the package declares no checksum or the frame's checksum verifies.
bool checkCRC(const Compiled& c, std::string_view frame);

}  // namespace tw::protocol
