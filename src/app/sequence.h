// Instruction sequence files: {"version": 1, "instructions": [SendRequest...]}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/send.h"

namespace tw::app {

inline constexpr size_t kMaxSequenceBytes = 1048576;
inline constexpr size_t kMaxSequenceInstructions = 1000;
inline constexpr size_t kMaxInstructionText = 65536;
inline constexpr int64_t kMaxInstructionDelayMS = 3600000;

struct SequenceFile {
  int64_t Version = 0;
  std::vector<core::SendRequest> Instructions;
};

constexpr auto JsonFields(const SequenceFile*) {
  return std::make_tuple(Field("version", &SequenceFile::Version),
                         Field("instructions", &SequenceFile::Instructions));
}

// Validates a sequence document (keys it does not know are ignored) and returns its
// instructions. Shared by import from a file, import from text and export.
Result<std::vector<core::SendRequest>> decodeSequence(std::string_view bytes);

// Opens path, reads at most one byte over the limit and validates.
Result<std::vector<core::SendRequest>> readSequenceFile(const std::string& path);

// The file text for the instructions (indented by two spaces, with the trailing newline),
// refused by the same rules as import.
Result<std::string> encodeSequence(const std::vector<core::SendRequest>& instructions);

}  // namespace tw::app
