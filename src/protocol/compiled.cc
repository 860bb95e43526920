#include "protocol/compiled.h"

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
  if (observer.empty()) return nullptr;
  std::string key(state);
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

}  // namespace tw::protocol
