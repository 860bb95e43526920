/*
 * Answers one POSTed JSON-RPC message without any session state. Headers are checked in a fixed
 * order: Host, then Accept, then Content-Type, then protocol version, then body size. The first
 * check that fails returns its HTTP status with a JSON-RPC error body. A message that passes every
 * check is parsed and handed to the server. Anything the server does not answer becomes 202 with
 * no body.
 */
#include "mcp/streamable_http.h"

#include <algorithm>
#include <cctype>

namespace tw::mcp {
namespace {

constexpr int kTransportError = -32000;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type or Accept element, without parameters, in lower case.
std::string MediaType(std::string_view v) { return Lower(Trim(v.substr(0, v.find(';')))); }

bool AcceptsJSON(std::string_view accept) {
  while (true) {
    size_t comma = accept.find(',');
    std::string type = MediaType(accept.substr(0, comma));
    if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    accept.remove_prefix(comma + 1);
  }
}

// localhost, 127.0.0.1 or [::1], optionally followed by ":" and a port.
bool LoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  std::string_view name = h;
  if (name.starts_with("[::1]")) {
    name.remove_prefix(5);
  } else {
    size_t colon = name.rfind(':');
    std::string_view base = name.substr(0, colon);
    if (base != "localhost" && base != "127.0.0.1") return false;
    name.remove_prefix(base.size());
  }
  if (name.empty()) return true;
  if (name[0] != ':' || name.size() == 1 || name.size() > 6) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HTTPAnswer Refuse(int status, std::string_view message) {
  // Transport refusals carry an empty id and the fixed code -32000.
  return HTTPAnswer{status, "application/json", ErrorResponse({}, kTransportError, message)};
}

}  // namespace

HTTPAnswer HandleStreamableHTTP(const Server& server, const HTTPMessage& request,
                                const CancelToken& token) {
  // Host is checked before anything else, so a non-loopback request gets 403 even if its other
  // headers are also wrong.
  if (!request.host || !LoopbackHost(*request.host))
    return Refuse(403, "Forbidden: invalid Host header");
  // An absent Accept header is not checked at all. A present one must admit JSON.
  if (request.accept && !AcceptsJSON(*request.accept))
    return Refuse(406, "Not Acceptable: Client must accept application/json");
  if (!request.contentType || MediaType(*request.contentType) != "application/json")
    return Refuse(415, "Unsupported Media Type: Content-Type must be application/json");
  // The version is checked only when the header is sent, and it must appear in kRevisions.
  if (request.protocolVersion) {
    const auto& known = kRevisions;
    if (std::find(std::begin(known), std::end(known), *request.protocolVersion) == std::end(known))
      return Refuse(400, "Bad Request: Unsupported protocol version");
  }
  // The size limit is enforced before parsing, so an oversized body is never parsed.
  if (request.body.size() > kMaxHTTPBody) return Refuse(413, "Payload Too Large");
  ParsedMessage parsed = ParseMessage(request.body);
  if (!parsed.message) {
    // A parse that yields neither a message nor an error body leaves nothing to answer, so the
    // request is acknowledged with 202.
    if (parsed.errorResponse.empty()) return HTTPAnswer{202, {}, {}};
    return HTTPAnswer{400, "application/json", std::move(parsed.errorResponse)};
  }
  std::optional<std::string> answer = server.Dispatch(*parsed.message, token);
  if (!answer) return HTTPAnswer{202, {}, {}};
  return HTTPAnswer{200, "application/json", std::move(*answer)};
}

}  // namespace tw::mcp
