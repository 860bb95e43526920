// The engine's published self-descriptions: its capabilities and limits, and the JSON Schemas
// of the package and fixture documents. Each call returns the same bytes.
#pragma once

#include <string>

namespace tw::protocol {

const std::string& Capabilities();
const std::string& Schema();
const std::string& FixtureSchema();

}  // namespace tw::protocol
