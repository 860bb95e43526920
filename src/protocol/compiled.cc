/*
 * Lookup helpers of Compiled over the tables the compile rules filled, plus the JSON sizing pass
 * that Compile runs last. NextState and ObserverNext build the same NUL-joined keys the compile
 * step stored, so keys must be formed the same way on both sides. FindCommand and FindResponse map
 * identifiers through the index tables back into the package.
 */
#include "protocol/compiled.h"

#include "protocol/json_size.h"

namespace tw::protocol {

const std::string* Compiled::NextState(std::string_view state, std::string_view event) const {
  std::string key(state);
  key += '\0';
  key += event;
  auto it = transitions.find(key);
  return it == transitions.end() ? nullptr : &it->second;
}

const std::string* Compiled::ObserverNext(std::string_view state, std::string_view command,
                                          std::string_view outcome) const {
  std::string key;
  return ObserverNext(state, command, outcome, key);
}

const std::string* Compiled::ObserverNext(std::string_view state, std::string_view command,
                                          std::string_view outcome, std::string& key) const {
  // Without an observer the table is empty, and no key is built.
  if (observer.empty()) return nullptr;
  // assign keeps key's capacity, so repeated calls with one buffer avoid reallocating.
  key.assign(state);
  key += '\0';
  key += command;
  key += '\0';
  key += outcome;
  auto it = observer.find(key);
  return it == observer.end() ? nullptr : &it->second;
}

const Command* Compiled::FindCommand(std::string_view id) const {
  auto it = commands.find(std::string(id));
  return it == commands.end() ? nullptr : &p.commands[it->second];
}

const Response* Compiled::FindResponse(std::string_view id) const {
  auto it = responses.find(std::string(id));
  return it == responses.end() ? nullptr : &p.responses[it->second];
}

void Compiled::MeasureJsonStrings() {
  auto names = [](RulePlan& r) {
    // Counts both brackets, one comma between each pair of fields, and each name's JSON string
    // plus its colon. If JsonStringSize counts the quotes, names "a" and "b" give 2 + 1 + (3 + 1)
    // + (3 + 1) = 9, the length of {"a":,"b":}.
    r.names_json = 2 + (r.fields.empty() ? 0 : r.fields.size() - 1);
    for (const FieldPlan& f : r.fields) r.names_json += JsonStringSize(f.name) + 1;
  };
  for (ResponseRule& r : response_rules) names(r);
  for (size_t i = 0; i < command_rules.size(); i++) {
    CommandRule& r = command_rules[i];
    const Command& cmd = p.commands[i];
    names(r);
    size_t arg_names = 0;
    // Each argument name is counted with one extra byte for the colon that follows it as a key.
    for (const Argument& a : cmd.args) arg_names += JsonStringSize(a.name) + 1;
    r.metric_strings_json.clear();
    for (const Metric& m : cmd.metrics)
      r.metric_strings_json.push_back(JsonStringSize(cmd.id) + JsonStringSize(m.unit) +
                                      JsonStringSize(m.series) + arg_names);
  }
}

}  // namespace tw::protocol
