// Compile: package bytes to an immutable, validated package, or exactly one error diagnostic.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "protocol/compiled.h"
#include "protocol/diagnostic.h"

namespace tw::protocol {

struct CompileResult {
  std::shared_ptr<const Compiled> compiled;  // null on failure
  std::vector<Diagnostic> diagnostics;       // empty on success, else one error
};

// Pure: safe to call from any number of threads at once.
CompileResult Compile(std::string_view data);

}  // namespace tw::protocol
