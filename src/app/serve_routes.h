// The browser bridge's rules (GUIDE section 5) apart from the connection I/O: pure functions
// from a parsed request head to the answer, and from a call body to a call. serve_shell.cc
// reads and writes; everything it answers is decided here.
#pragma once

#include <boost/json/array.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "base/result.h"

namespace tw::app {

// A request as far as the header goes.
struct BridgeRequest {
  std::string_view method;  // as sent: "GET"
  std::string_view target;  // as sent: "/api/call?x=1"
  // Every header field in arrival order; names in any case.
  std::vector<std::pair<std::string_view, std::string_view>> headers;
};

struct BridgeConfig {
  uint16_t port = 0;
  std::string token;
  size_t max_body = 10 * 1024 * 1024;
  std::vector<std::string> methods;  // the bound-method names, for /api/methods
};

struct BridgeAnswer {
  // kRespond: send the response below. kCall: read the body (at most max_body bytes, or
  // answer TooLarge()), then run it through ParseCallBody and the call pool.
  enum class Kind { kRespond, kCall };
  Kind kind = Kind::kRespond;

  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Extra header fields (Allow, WWW-Authenticate), beside Content-Type, Cache-Control and
  // X-Content-Type-Options, which every answer carries.
  std::vector<std::pair<std::string, std::string>> headers;
  // HEAD: Content-Length is the body's, the body is not sent.
  bool head = false;
  // The connection ends after this answer: a body was sent that will not be read, or its
  // framing cannot be trusted, so what follows on the wire is not the start of a request.
  bool close = false;

  // kCall: the client asked for "100 Continue" before it sends the body.
  bool expect_continue = false;
};

BridgeAnswer RouteRequest(const BridgeRequest& request, const BridgeConfig& config);

// The answers the connection gives on its own, with the same fields as RouteRequest's.
BridgeAnswer TooLarge();                        // a chunked body went over max_body
BridgeAnswer Malformed(std::string_view what);  // 400, then close
BridgeAnswer HeaderTooLarge();                  // 431, then close
BridgeAnswer TooManyConnections();              // 503, then close

struct ParsedCall {
  std::string method;
  boost::json::array args;
};
// {"method": "<name>", "args": [...]}; the error is the whole answer body to send.
Result<ParsedCall> ParseCallBody(std::string_view body);
// {"result": <json>} or {"error": "<text>"}.
std::string CallAnswerJson(const CallResult& result);
// The same, taking over the result's text: a large answer is wrapped inside its own buffer
// instead of being copied into fresh memory.
std::string CallAnswerJson(CallResult&& result);
std::string ErrorJson(std::string_view text);

}  // namespace tw::app
