// The stdio transport: newline-delimited JSON-RPC messages on two file descriptors.
#pragma once

#include <cstddef>

#include "base/cancel.h"
#include "base/result.h"
#include "mcp/server.h"

namespace tw::mcp {

inline constexpr size_t kMaxLineBytes = 10485760;

struct StdioOptions {
  size_t maxLine = kMaxLineBytes;
  int workers = 4;  // threads that run tool calls
};

// Reads messages from in and writes one response line per request to out until the input
// ends (success) or the token fires (its error). Tool calls run on worker threads so that
// other requests and cancellations are still read meanwhile; every response is written as
// one whole line. A line longer than maxLine is answered with an error and skipped without
// being kept. When the run ends, running tool calls finish (or observe the token) before
// it returns.
Status RunStdio(const Server& server, int in, int out, const CancelToken& token,
                StdioOptions options = {});

}  // namespace tw::mcp
