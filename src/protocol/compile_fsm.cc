/*
 * Validates the request lifecycle and the optional observer of a package, and on success stores
 * their transition tables in the Compiled. CheckLifecycle numbers the states by position and
 * builds a state-by-event next table from the declared transitions. It then checks that the
 * initial state has a tx transition, and that every state reachable from it through pending steps
 * defines each event from pending through reset. CheckObserver checks observer transitions against
 * c.commands, which must already be filled. Both return the first broken rule's message and write
 * to c only after every rule holds.
 */
#include <unordered_map>
#include <unordered_set>

#include "protocol/compile_rules.h"
#include "protocol/limits.h"

namespace tw::protocol::compile_rules {
namespace {

// Position of event in kRequestEvents, which follows the order of RequestEvent, or -1 for an
// unknown name.
int EventIndex(std::string_view event) {
  for (size_t i = 0; i < kRequestEventCount; i++)
    if (kRequestEvents[i] == event) return static_cast<int>(i);
  return -1;
}

// Joins the parts with a NUL; ValidName keeps NUL out of state names, so ("ab", "c") and ("a",
// "bc") never share a key.
std::string Key(std::string_view a, std::string_view b) {
  std::string k(a);
  k += '\0';
  k += b;
  return k;
}

}  // namespace

std::string CheckLifecycle(Compiled& c) {
  const Lifecycle& l = c.p.lifecycle;
  if (l.states.size() < 2 || l.states.size() > kMaxStates || l.transitions.size() > kMaxTransitions)
    return "state/transition limit";
  // Views into l.states. Ids follow declaration order, and a failed emplace catches a duplicate
  // name.
  std::unordered_map<std::string_view, int16_t> index;
  for (const std::string& s : l.states) {
    if (!ValidName(s, kMaxNameBytes) ||
        !index.emplace(s, static_cast<int16_t>(index.size())).second)
      return "invalid/duplicate state";
  }
  auto initial = index.find(l.initial);
  if (initial == index.end()) return "initial state missing";
  std::vector<bool> terminal(l.states.size(), false);
  for (const std::string& t : l.terminal) {
    auto it = index.find(t);
    // The initial state may not be terminal, and each terminal state may be listed only once.
    if (it == index.end() || terminal[it->second] || t == l.initial)
      return "invalid/duplicate terminal";
    terminal[it->second] = true;
  }
  std::vector<std::array<int16_t, kRequestEventCount>> next(l.states.size());
  for (auto& row : next) row.fill(-1);
  for (const Transition& t : l.transitions) {
    auto from = index.find(t.from);
    auto to = index.find(t.to);
    int ev = EventIndex(t.event);
    // Terminal states may have no outgoing transitions, and each (state, event) pair may appear
    // once, which keeps the machine deterministic.
    if (from == index.end() || to == index.end() || ev < 0 || terminal[from->second] ||
        next[from->second][ev] >= 0)
      return "invalid or ambiguous transition";
    // Events from kSuccess on (success, error, timeout, reset) must enter a terminal state; tx and
    // pending must not.
    bool final_event = ev >= static_cast<int>(RequestEvent::kSuccess);
    if (final_event && !terminal[to->second]) return "final event must enter terminal";
    if (!final_event && terminal[to->second]) return "nonfinal event enters terminal";
    next[from->second][ev] = to->second;
  }
  int16_t tx = next[initial->second][static_cast<int>(RequestEvent::kTx)];
  if (tx < 0) return "initial tx transition required";

  // Reachability starts at the tx target and follows only pending edges. Each round extends every
  // path by at least one step, and a simple path has fewer than states.size() steps, so
  // states.size() rounds suffice.
  std::vector<bool> reached(l.states.size(), false);
  reached[tx] = true;
  for (size_t round = 0; round < l.states.size(); round++) {
    for (size_t s = 0; s < l.states.size(); s++) {
      int16_t p = reached[s] ? next[s][static_cast<int>(RequestEvent::kPending)] : -1;
      if (p >= 0) reached[p] = true;
    }
  }
  for (size_t s = 0; s < l.states.size(); s++) {
    if (!reached[s]) continue;
    // Each reachable state must handle pending through reset. None of these states is terminal,
    // because tx and pending may not enter one.
    for (int ev = static_cast<int>(RequestEvent::kPending);
         ev <= static_cast<int>(RequestEvent::kReset); ev++) {
      if (next[s][ev] < 0) {
        return "reachable state " + l.states[s] + " missing " + std::string(kRequestEvents[ev]) +
               " transition";
      }
    }
  }

  // The string-keyed tables and the index-based tables describe the same machine.
  for (const Transition& t : l.transitions) c.transitions.emplace(Key(t.from, t.event), t.to);
  for (const std::string& t : l.terminal) c.terminal.insert(t);
  c.next = std::move(next);
  c.state_terminal = std::move(terminal);
  c.initial_state = initial->second;
  return {};
}

std::string CheckObserver(Compiled& c) {
  const Observer& o = *c.p.observer;
  if (o.states.empty() || o.states.size() > kMaxStates || o.transitions.size() > kMaxTransitions)
    return "observer state/transition limit";
  std::unordered_set<std::string_view> states;
  for (const std::string& s : o.states) {
    if (!ValidName(s, kMaxNameBytes) || !states.insert(s).second) return "invalid observer state";
  }
  if (!states.count(o.initial)) return "observer initial missing";
  std::unordered_map<std::string, std::string> table;
  for (const ObservationTransition& t : o.transitions) {
    // The key joins from, command and outcome with NULs, so the same triple declared twice is
    // ambiguous.
    std::string key = Key(Key(t.from, t.command), t.outcome);
    // Commands are checked against c.commands, so the command table must be built before this
    // runs.
    if (!states.count(t.from) || !states.count(t.to) || !c.commands.count(t.command) ||
        table.count(key))
      return "invalid/ambiguous observer transition";
    if (!OneOf(t.outcome, kObserverOutcomes)) return "unsupported observer outcome";
    table.emplace(std::move(key), t.to);
  }
  c.observer = std::move(table);
  return {};
}

}  // namespace tw::protocol::compile_rules
