/*
 * Decides every answer of the browser bridge from a parsed request head. Body framing is checked
 * first, then Host and Origin for every path, then the route (/api/call, /api/methods or a static
 * asset), with method and bearer-token checks per route. /api/call is not answered here: it comes
 * back as kCall so that the connection reads the body, which ParseCallBody turns into a method and
 * arguments. CallAnswerJson and ErrorJson build the JSON bodies.
 */
#include "app/serve_routes.h"

#include <boost/beast/core/string.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <utility>

#include "app/assets.h"
#include "base/crypto.h"
#include "base/json_parse.h"
#include "base/json_writer.h"

namespace tw::app {
namespace {

// Only spaces and tabs are trimmed.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names are compared case-insensitively and repeated fields stay separate, so callers can count
// them and refuse duplicates.
std::vector<std::string_view> Fields(const BridgeRequest& r, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : r.headers)
    if (boost::beast::iequals(n, name)) out.push_back(v);
  return out;
}

BridgeAnswer Respond(int status, std::string body, bool close = false) {
  BridgeAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.close = close;
  return a;
}

BridgeAnswer Refuse(int status, std::string_view text) { return Respond(status, ErrorJson(text)); }

BridgeAnswer RefuseMethod(std::string_view allow) {
  BridgeAnswer a = Refuse(405, "method not allowed");
  a.headers.emplace_back("Allow", std::string(allow));
  return a;
}

bool Authorized(const BridgeRequest& r, const BridgeConfig& config) {
  std::vector<std::string_view> values = Fields(r, "Authorization");
  // A second Authorization field is refused even if one of them matches. The scheme match is
  // case-insensitive, so "bearer abc" passes when the token is "abc".
  if (values.size() != 1) return false;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view value = values[0];
  if (value.size() < kScheme.size() ||
      !boost::beast::iequals(value.substr(0, kScheme.size()), kScheme))
    return false;
  return ConstantTimeEqual(value.substr(kScheme.size()), config.token);
}

// value == prefix + ":" + port
bool IsAddress(std::string_view value, std::string_view prefix, uint16_t port) {
  // With port 8080: "localhost:8080" passes; "localhost:08080", "localhost:+8080", "localhost:"
  // and "localhost:8080x" fail. "localhost.example:8080" also fails because ':' must follow the
  // prefix directly.
  if (!value.starts_with(prefix)) return false;
  value.remove_prefix(prefix.size());
  if (!value.starts_with(':')) return false;
  value.remove_prefix(1);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Digits only, no sign or leading zero: the Host header carries the port as we print it.
  return !value.empty() && value[0] != '0' && ec == std::errc() &&
         end == value.data() + value.size() && n == port;
}

// Host and Origin are checked for every path: a page from another site reaching us through
// a rebound DNS name or a cross-site request gets nothing, not even the front end.
bool HostAllowed(const BridgeRequest& r, const BridgeConfig& config) {
  std::vector<std::string_view> hosts = Fields(r, "Host");
  if (hosts.size() != 1) return false;
  return IsAddress(hosts[0], "127.0.0.1", config.port) ||
         IsAddress(hosts[0], "localhost", config.port);
}

bool OriginAllowed(const BridgeRequest& r, const BridgeConfig& config) {
  std::vector<std::string_view> origins = Fields(r, "Origin");
  // A request without Origin passes this check; two Origin fields fail it.
  if (origins.empty()) return true;
  if (origins.size() > 1) return false;
  return IsAddress(origins[0], "http://127.0.0.1", config.port) ||
         IsAddress(origins[0], "http://localhost", config.port);
}

// How the body is framed. Only "chunked" alone is a transfer coding we read; anything else
// ("chunked, identity", "gzip, chunked", "identity") leaves the body's end unknown, so the
// request is refused and the connection closed rather than guessing where the next one starts.
struct Framing {
  // ok false means refuse with 400 and close. length stays 0 both when Content-Length is absent
  // and for chunked bodies.
  bool ok = true;
  std::string_view problem;
  bool chunked = false;
  uint64_t length = 0;
};

Framing ReadFraming(const BridgeRequest& r) {
  Framing f;
  std::vector<std::string_view> codings = Fields(r, "Transfer-Encoding");
  std::vector<std::string_view> lengths = Fields(r, "Content-Length");
  if (!codings.empty()) {
    // Tokens are counted across all Transfer-Encoding fields and comma items, with empty items
    // skipped. "chunked," counts as one token; two fields that each say "chunked" count as two and
    // are refused.
    size_t tokens = 0;
    bool only_chunked = true;
    for (std::string_view value : codings) {
      while (true) {
        size_t comma = value.find(',');
        std::string_view token = TrimSpace(value.substr(0, comma));
        if (!token.empty()) {
          ++tokens;
          if (!boost::beast::iequals(token, "chunked")) only_chunked = false;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    }
    if (tokens != 1 || !only_chunked) return {false, "unsupported transfer coding"};
    // Sending both headers is refused rather than letting one of them decide the framing.
    if (!lengths.empty()) return {false, "both Content-Length and Transfer-Encoding"};
    f.chunked = true;
    return f;
  }
  // Every Content-Length must be one plain number, and repeats must equal the first. "5" then "5"
  // passes; "5" then "6" fails, and so does "5, 5" in one field, because parsing stops at the
  // comma.
  for (size_t i = 0; i < lengths.size(); ++i) {
    std::string_view text = TrimSpace(lengths[i]);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        (i > 0 && value != f.length))
      return {false, "bad Content-Length"};
    f.length = value;
  }
  return f;
}

}  // namespace

std::string ErrorJson(std::string_view text) {
  JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return w.Take();
}

BridgeAnswer TooLarge() { return Respond(413, ErrorJson("request body exceeds 10 MiB"), true); }

BridgeAnswer Malformed(std::string_view what) { return Respond(400, ErrorJson(what), true); }

BridgeAnswer HeaderTooLarge() { return Respond(431, ErrorJson("request header too large"), true); }

BridgeAnswer TooManyConnections() { return Respond(503, ErrorJson("too many connections"), true); }

BridgeAnswer RouteRequest(const BridgeRequest& request, const BridgeConfig& config) {
  Framing framing = ReadFraming(request);
  if (!framing.ok) return Malformed(framing.problem);
  // An answer given without reading the body ends the connection.
  const bool unread_body = framing.chunked || framing.length > 0;
  BridgeAnswer answer = [&]() -> BridgeAnswer {
    if (!HostAllowed(request, config)) return Refuse(403, "forbidden host");
    if (!OriginAllowed(request, config)) return Refuse(403, "forbidden origin");

    // The query is cut before matching, so "/api/call?x=1" routes as "/api/call".
    std::string_view path = request.target.substr(0, request.target.find('?'));
    if (path == "/api/call") {
      if (request.method != "POST") return RefuseMethod("POST");
      if (!Authorized(request, config)) return Refuse(401, "missing or wrong token");
      // Only a declared length can be checked here. A chunked body has length 0 at this point and
      // is limited while it is read.
      if (framing.length > config.max_body) return TooLarge();
      BridgeAnswer call;
      call.kind = BridgeAnswer::Kind::kCall;
      // Any Expect field whose trimmed value is "100-continue", in any case, sets the flag; other
      // expectations are ignored.
      for (std::string_view expect : Fields(request, "Expect"))
        if (boost::beast::iequals(TrimSpace(expect), "100-continue")) call.expect_continue = true;
      return call;
    }
    if (path == "/api/methods") {
      if (request.method != "GET") return RefuseMethod("GET");
      if (!Authorized(request, config)) return Refuse(401, "missing or wrong token");
      JsonWriter w;
      w.BeginObject().Key("methods").BeginArray();
      for (const std::string& m : config.methods) w.String(m);
      w.EndArray().EndObject();
      return Respond(200, w.Take());
    }
    // Unknown /api/ paths get 404 without an asset lookup. The asset lookup comes before the
    // method check, so an unknown path gets 404 even with a wrong method.
    const Asset* asset = path.starts_with("/api/") ? nullptr : FindAsset(path);
    if (asset == nullptr) return Refuse(404, "not found");
    const bool head = request.method == "HEAD";
    if (request.method != "GET" && !head) return RefuseMethod("GET, HEAD");
    BridgeAnswer a = Respond(200, std::string(asset->bytes));
    a.content_type = std::string(asset->content_type);
    a.head = head;
    return a;
  }();
  // Only kRespond answers are finished here; a kCall goes on to read its body, so it keeps the
  // connection open.
  if (answer.kind == BridgeAnswer::Kind::kRespond) {
    if (answer.status == 401) answer.headers.emplace_back("WWW-Authenticate", "Bearer");
    if (unread_body) answer.close = true;
  }
  return answer;
}

// An error's message is already the whole answer body, for example {"error":"invalid request body:
// \"args\" must be an array"}. A missing "args" leaves args empty, and other keys are ignored.
Result<ParsedCall> ParseCallBody(std::string_view body) {
  auto invalid = [](std::string_view why) {
    return Error(ErrorJson("invalid request body: " + std::string(why)));
  };
  boost::system::error_code ec;
  boost::json::value request = ParseJson(body, ec);  // exact numbers: arguments are kept
  if (ec) return invalid(ec.message());
  boost::json::object* obj = request.if_object();
  if (obj == nullptr) return invalid("expected a JSON object");
  boost::json::value* method = obj->if_contains("method");
  if (method == nullptr || !method->is_string()) return invalid("\"method\" must be a string");
  ParsedCall call;
  call.method = std::string(method->get_string());
  if (boost::json::value* a = obj->if_contains("args")) {
    boost::json::array* args = a->if_array();
    if (args == nullptr) return invalid("\"args\" must be an array");
    call.args = std::move(*args);
  }
  return call;
}

std::string CallAnswerJson(const CallResult& result) {
  JsonWriter w;
  w.BeginObject();
  if (result.ok)
    w.Key("result").Raw(result.json.empty() ? std::string_view("null") : result.json);
  else
    w.Key("error").String(result.error);
  w.EndObject();
  return w.Take();
}

std::string CallAnswerJson(CallResult&& result) {
  // as_const selects the copying overload instead of recursing into this one. That path covers
  // errors and empty results.
  if (!result.ok || result.json.empty()) return CallAnswerJson(std::as_const(result));
  std::string out = std::move(result.json);
  // The result text "[1,2]" becomes {"result":[1,2]}, the same text the other overload builds,
  // made in the result's own buffer.
  out.insert(0, R"({"result":)");
  out.push_back('}');
  return out;
}

}  // namespace tw::app
