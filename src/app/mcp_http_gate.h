// The MCP endpoint's gatekeeper rules apart from the connection I/O: which request heads are
// refused, with what status and text, and the check of a body's first bytes. The server
// (mcp_http_server.h) applies them in order before anything reaches the MCP handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::app {

inline constexpr size_t kMCPMaxBody = 10485760;
inline constexpr size_t kMCPPrefixBudget = 4096;

struct mcpRequestHead {
  std::string_view method;  // as sent: "POST"
  std::string_view target;  // as sent: "/mcp"
  // Every header field in arrival order; names in any case.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
  std::optional<uint64_t> contentLength;  // the declared length, if any
};

struct mcpRefusal {
  int status = 400;
  std::string message;     // the plain-text body, without its newline
  bool allowPost = false;  // add "Allow: POST"
};

// Steps before the request budget: Host, Origin, Authorization, path, a stopping service,
// session IDs, method and declared length. Nothing when the request may go on.
std::optional<mcpRefusal> mcpCheckHead(const mcpRequestHead& head, uint16_t port,
                                       std::string_view token, bool stopping);

mcpRefusal mcpBudgetExceeded();  // 429
mcpRefusal mcpBodyTooLarge();    // 413
mcpRefusal mcpBodyUnreadable();  // 400: the body could not be read

// The verdict on a body's first bytes: leading space, tab, CR and LF are skipped up to the
// budget, and the first other byte must open a single JSON object.
enum class mcpPrefix { kMore, kObject, kTooMuchSpace, kNotObject };
mcpPrefix mcpScanPrefix(std::string_view bodySoFar, size_t budget = kMCPPrefixBudget);
// The refusal for kTooMuchSpace and kNotObject.
mcpRefusal mcpPrefixRefusal(mcpPrefix verdict);

// Header field lookup, names compared without regard to case.
std::vector<std::string_view> mcpHeaderValues(const mcpRequestHead& head, std::string_view name);

}  // namespace tw::app
