// The in-app MCP endpoint's HTTP/1.1 server on 127.0.0.1: a listener of limited connection
// slots, timeouts for slow clients, the gatekeeper (mcp_http_gate.h) in front of the stateless
// MCP handler, and a graceful stop. Handlers run on a few worker threads of their own, so the
// I/O thread never waits for a tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "mcp/gate.h"
#include "mcp/server.h"

namespace tw::app {

struct mcpHTTPLimits {
  size_t connections = 32;
  size_t headerBytes = 8192;
  size_t bodyBytes = 10485760;
  // The whole request header, from its first byte (a new connection: from its acceptance).
  std::chrono::milliseconds headerTimeout{3000};
  // The header and the body together.
  std::chrono::milliseconds readTimeout{15000};
  // From the end of the header to the end of the answer.
  std::chrono::milliseconds writeTimeout{30000};
  // Waiting for the next request on a kept-alive connection.
  std::chrono::milliseconds idleTimeout{5000};
  // How long a refused request's connection may go on sending before it is dropped.
  std::chrono::milliseconds lingerTimeout{1000};
  int workers = 8;
};

struct mcpHTTPConfig {
  std::string token;  // the bearer token
  // Fired when the service stops: requests are refused 503 and running handlers cancelled;
  // every request's token derives from it.
  CancelToken service;
  std::shared_ptr<mcp::Gate> budget;  // requests past the head checks (shared, 8 slots)
  std::shared_ptr<const mcp::Server> mcp;
  mcpHTTPLimits limits;
};

struct mcpHTTPServerImpl;

class mcpHTTPServer {
 public:
  // Binds and listens on IPv4 127.0.0.1 at port (0: the system picks one). The error is the
  // system's text.
  static Result<std::unique_ptr<mcpHTTPServer>> Listen(uint16_t port);
  // Closes, then waits for handlers still running (they see the service token fired).
  ~mcpHTTPServer();

  uint16_t port() const;

  // Serves on the calling thread until Close. Returns success after Close (the orderly end),
  // or the error that ended serving otherwise. Only once.
  Status Serve(mcpHTTPConfig config);
  // Stops accepting, closes connections that have no request in progress, and waits until
  // the others have ended or the deadline passes (then "context deadline exceeded").
  Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // Closes the listener and every connection; Serve returns. Idempotent, any thread.
  void Close();

  // Open connections now (tests).
  size_t OpenConnections() const;

 private:
  explicit mcpHTTPServer(std::unique_ptr<mcpHTTPServerImpl> impl);
  std::unique_ptr<mcpHTTPServerImpl> impl_;
};

}  // namespace tw::app
