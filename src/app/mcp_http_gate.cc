/*
 * Decides, from a parsed request head, the one refusal it earns, testing rules in a fixed order so
 * the first failing one sets the status. Also judges a body's opening bytes.
 */
#include "app/mcp_http_gate.h"

#include <boost/beast/core/string.hpp>

#include "base/crypto.h"

namespace tw::app {
namespace {

mcpRefusal Refusal(int status, std::string message) { return mcpRefusal{status, message, false}; }

}  // namespace

std::vector<std::string_view> mcpHeaderValues(const mcpRequestHead& head, std::string_view name) {
  std::vector<std::string_view> out;
  // Collects every value, so a repeated Host or Authorization is seen and refused rather than one
  // copy picked.
  for (const auto& [n, v] : head.headers)
    if (boost::beast::iequals(n, name)) out.push_back(v);
  return out;
}

std::optional<mcpRefusal> mcpCheckHead(const mcpRequestHead& head, uint16_t port,
                                       std::string_view token, bool stopping) {
  // The host is compared byte for byte: "localhost", a trailing dot or a leading zero in the
  // port is not the name this endpoint is published under.
  std::vector<std::string_view> hosts = mcpHeaderValues(head, "Host");
  std::string host = "127.0.0.1:" + std::to_string(port);
  if (hosts.size() != 1 || hosts[0] != host) return Refusal(403, "invalid Host");
  // Browsers send Origin on cross-site and same-site fetches alike; no page is a client here.
  if (!mcpHeaderValues(head, "Origin").empty())
    return Refusal(403, "browser Origin is not allowed");
  std::vector<std::string_view> auth = mcpHeaderValues(head, "Authorization");
  std::string expected = "Bearer " + std::string(token);
  // Authentication comes before the path check, so without the token every path answers 401.
  if (auth.size() != 1 || !ConstantTimeEqual(auth[0], expected))
    return Refusal(401, "Bearer authentication required");
  if (head.target != "/mcp") return Refusal(404, "unknown endpoint");
  if (stopping) return Refusal(503, "MCP service is stopping");
  if (!mcpHeaderValues(head, "Mcp-Session-Id").empty())
    return Refusal(400, "persistent MCP session IDs are not supported");
  if (head.method != "POST") {
    mcpRefusal r = Refusal(405, "POST required");
    r.allowPost = true;
    return r;
  }
  // Only a declared length is judged here; a body without Content-Length passes.
  if (head.contentLength && *head.contentLength > kMCPMaxBody) return mcpBodyTooLarge();
  return std::nullopt;
}

mcpRefusal mcpBudgetExceeded() { return Refusal(429, "HTTP request budget exceeded"); }
mcpRefusal mcpBodyTooLarge() { return Refusal(413, "request body exceeds10MiB"); }
mcpRefusal mcpBodyUnreadable() { return Refusal(400, "JSON-RPC object required"); }

mcpPrefix mcpScanPrefix(std::string_view body, size_t budget) {
  size_t spaces = 0;
  for (char c : body) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Example with budget 4096: 4096 blanks then '{' give kObject, a 4097th blank gives
      // kTooMuchSpace, and blanks alone give kMore.
      if (++spaces > budget) return mcpPrefix::kTooMuchSpace;
      continue;
    }
    return c == '{' ? mcpPrefix::kObject : mcpPrefix::kNotObject;
  }
  return mcpPrefix::kMore;
}

mcpRefusal mcpPrefixRefusal(mcpPrefix verdict) {
  if (verdict == mcpPrefix::kTooMuchSpace) return Refusal(400, "JSON-RPC prefix exceeds budget");
  // kNotObject, whether from '[' or any other byte, gets the batch message.
  return Refusal(400, "single JSON-RPC object required; batches are not supported");
}

}  // namespace tw::app
