// Files embedded into the program at build time: the example packages and fixtures and the
// development contract text.
#pragma once

#include <string_view>

namespace tw::mcp {

// The file's bytes by its path below the source root ("examples/zolva.json",
// "src/mcp/contract.md"); empty when no such file was embedded.
std::string_view EmbeddedFile(std::string_view path);

}  // namespace tw::mcp
