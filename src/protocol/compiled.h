// A package that passed every compile rule, with the tables the codec and the runner use.
// Immutable once Compile returns it; share it as std::shared_ptr<const Compiled>.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "protocol/package.h"
#include "protocol/wire.h"

namespace tw::protocol {

enum class FramingKind : uint8_t { kDelimiter, kLength };

// Request lifecycle events, in the order of kRequestEvents.
enum class RequestEvent : uint8_t { kTx, kPending, kSuccess, kError, kTimeout, kReset };
inline constexpr size_t kRequestEventCount = 6;

// One field of a rule, with its kind and placement resolved.
struct FieldPlan {
  std::string_view name;
  FieldKind kind = FieldKind::kText;
  bool little = false;
  bool has_literal = false;
  int32_t token = 0;   // token fields
  int32_t offset = 0;  // binary fields
  int32_t width = 0;
  std::string_view literal;
  bool literal_is_decimal = false;  // the literal reads as a strict decimal integer
  bool literal_canonical = false;   // ... and is written in canonical form
  int64_t literal_value = 0;
  std::string_view source;  // requests: "seq" or "arg:<name>"
  int32_t arg = -1;         // requests: index of the argument a field carries
};

// A command or response rule ready for matching.
struct RulePlan {
  std::vector<FieldPlan> fields;  // document order
  int64_t size = 0;
  int32_t sequence_field = -1;    // index in fields of the correlation field
  std::vector<int32_t> by_token;  // delimiter framing: field index at each token position
  // Length framing: the bytes the literal fields pin, as (offset, byte) sorted by offset.
  std::vector<std::pair<int32_t, uint8_t>> pinned;
  // Field indices in ascending byte order of the names: the order of a decoded field map.
  std::vector<int32_t> by_name;
  // The decoded field map with every value empty: copying it builds a map without comparing
  // keys or rebalancing.
  std::map<std::string, std::string> empty_fields;
  // JSON size of the decoded field map less its values: brackets, commas, keys and colons.
  size_t names_json = 0;
};

// Where a command's success guards and metrics find their fields in one success response.
struct SuccessFields {
  std::vector<int32_t> guards;   // per Command::successGuards entry: index in the response's fields
  std::vector<int32_t> metrics;  // per Command::metrics entry
};

struct CommandRule : RulePlan {
  std::vector<int32_t> responses;     // indices into Package::responses, in reference order
  std::vector<bool> allows_response;  // by response index
  // Per entry of responses; empty for responses that are not successes.
  std::vector<SuccessFields> success_fields;
  std::vector<int32_t> args_by_name;  // argument indices in ascending byte order of the names
  // JSON sizes of the strings every Measurement of a metric repeats: the command id, the unit
  // and series, and the argument names as keys.
  std::vector<size_t> metric_strings_json;  // per Command::metrics entry
};

struct ResponseRule : RulePlan {
  RequestEvent event = RequestEvent::kSuccess;
};

class Compiled {
 public:
  Compiled() = default;
  // Plans hold views into p, so a Compiled never moves.
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  Package p;          // the document exactly as read
  std::string hash;   // SHA-256 of the exact input bytes, 64 lower-case hex digits
  std::string start;  // header bytes
  std::string end;    // terminator bytes; empty for length framing

  FramingKind kind = FramingKind::kDelimiter;
  char separator = 0;
  int64_t max_frame = 0;
  // Length framing.
  int64_t length_offset = 0;
  int64_t length_width = 0;
  bool length_little = false;
  int64_t length_base = 0;
  bool has_checksum = false;
  int64_t checksum_start = 0;
  bool checksum_little = false;

  // Command and response identifiers to their index in p.commands / p.responses and in the
  // rule tables below.
  std::unordered_map<std::string, size_t> commands;
  std::unordered_map<std::string, size_t> responses;
  std::vector<CommandRule> command_rules;
  std::vector<ResponseRule> response_rules;

  // Lifecycle: state + NUL + event to target state, and the terminal states.
  std::unordered_map<std::string, std::string> transitions;
  std::unordered_set<std::string> terminal;
  // The same lifecycle by index: states in p.lifecycle.states order, next[state][event] the
  // target state index or -1.
  std::vector<std::array<int16_t, kRequestEventCount>> next;
  std::vector<bool> state_terminal;
  int16_t initial_state = 0;

  // Observer: state + NUL + command id + NUL + outcome to target state; empty without one.
  std::unordered_map<std::string, std::string> observer;

  // The lifecycle target of state after event, or nullptr when undefined.
  const std::string* NextState(std::string_view state, std::string_view event) const;
  // The observer target for a request step, or nullptr when none is declared.
  const std::string* ObserverNext(std::string_view state, std::string_view command,
                                  std::string_view outcome) const;
  // The same, building the key in the caller's buffer (which keeps its capacity).
  const std::string* ObserverNext(std::string_view state, std::string_view command,
                                  std::string_view outcome, std::string& key) const;
  const Command* FindCommand(std::string_view id) const;

  const Response* FindResponse(std::string_view id) const;

  // Fills the JSON sizes in the rule tables (RulePlan::names_json,
  // CommandRule::metric_strings_json); Compile calls it once every rule holds.
  void MeasureJsonStrings();
};

inline const std::string& Hash(const Compiled& c) { return c.hash; }

}  // namespace tw::protocol
