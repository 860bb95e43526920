// What the user sends: one instruction, and scripted jobs of instructions.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace tw::core {

inline constexpr size_t kMaxSendText = 1024 * 1024;

struct SendRequest {
  std::string Text;
  std::string Format;      // "text" (or empty) or "hex", any case
  std::string Encoding;    // "utf8"/"utf-8"/empty, "ascii", "gbk", any case
  std::string LineEnding;  // "none"/empty, "cr", "lf", "crlf", exact
  int64_t DelayMS = 0;     // wait before this instruction inside a job
};

constexpr auto JsonFields(const SendRequest*) {
  return std::make_tuple(Field("text", &SendRequest::Text), Field("format", &SendRequest::Format),
                         Field("encoding", &SendRequest::Encoding),
                         Field("lineEnding", &SendRequest::LineEnding),
                         Field("delayMS", &SendRequest::DelayMS));
}

struct Job {
  std::vector<SendRequest> Instructions;
  int64_t Repeat = 0;  // rounds; 0 = until stopped
  int64_t IntervalMS = 0;
};

constexpr auto JsonFields(const Job*) {
  return std::make_tuple(Field("instructions", &Job::Instructions), Field("repeat", &Job::Repeat),
                         Field("intervalMS", &Job::IntervalMS));
}

// Turns one instruction into the bytes to write. Pure.
Result<std::string> Encode(const SendRequest& request);

// The outcome of one write through the session's single write path.
struct SendOutcome {
  int64_t written = 0;
  bool attempted = false;
  bool generationChanged = false;
  Status status;
};

}  // namespace tw::core
