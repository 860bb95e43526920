// The command line of tarnwick-mcp: single-dash flags in the usual Unix tool manner
// (-name, -name=value, -name value; a double dash works too; "--" ends the flags).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace tw::cli {

struct Options {
  bool version = false;
  std::string workspace;
  std::vector<std::string> positional;  // arguments left after the flags
};

// The usage text printed with a parse error.
std::string Usage();
// Parses the arguments after the program name. A request for help is an error too
// ("flag: help requested"); the caller prints the usage for every error.
Result<Options> ParseFlags(const std::vector<std::string>& args);

}  // namespace tw::cli
