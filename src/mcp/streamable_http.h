// The MCP streamable-HTTP transport in its stateless form, apart from any HTTP server: one
// POSTed JSON-RPC message in, one JSON answer out (202 without a body when there is nothing
// to answer). No session identifier is issued or honoured and no event stream is offered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "mcp/server.h"

namespace tw::mcp {

inline constexpr size_t kMaxHTTPBody = 10485760;

// What the transport reads of a POST request; absent headers are nullopt.
struct HTTPMessage {
  std::optional<std::string_view> host;
  std::optional<std::string_view> contentType;
  std::optional<std::string_view> accept;
  std::optional<std::string_view> protocolVersion;  // Mcp-Protocol-Version
  std::string_view body;
};

struct HTTPAnswer {
  int status = 200;
  std::string contentType;  // empty for 202
  std::string body;
};

// Answers one POST. token is the request's: cancelled when the client goes away or the
// service stops. The host must name the loopback interface (localhost, 127.0.0.1 or [::1],
// with any port): a page reaching us through a rebound DNS name is refused.
HTTPAnswer HandleStreamableHTTP(const Server& server, const HTTPMessage& request,
                                const CancelToken& token);

}  // namespace tw::mcp
