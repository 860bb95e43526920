// The bridge's rules as a table: request head in, answer out, no sockets.
#include "app/serve_routes.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace tw::app {
namespace {

// kPort and kToken feed both the config and the expected Host and Authorization values. The token
// has 43 characters, the length the shell test expects of a real token.
constexpr uint16_t kPort = 4321;
const std::string kToken(43, 'T');

// A max_body of 1000 gives the size rows a small limit to compare against. Methods A and B become
// the /api/methods listing.
BridgeConfig Config() {
  BridgeConfig c;
  c.port = kPort;
  c.token = kToken;
  c.max_body = 1000;
  c.methods = {"A", "B"};
  return c;
}

using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

const std::string kHost = "127.0.0.1:4321";
const std::string kAuth = "Bearer " + kToken;

// One row of the table. A status of 0 expects Kind::kCall. Any other status expects kRespond with
// that status, close flag and Allow value.
struct Case {
  const char* name;
  std::string_view method;
  std::string_view target;
  Headers headers;
  int status;              // 0: a call (read the body and run it)
  bool close = false;      // the connection ends after the answer
  std::string allow = {};  // the Allow field, when the answer has one
};

TEST(ServeRoutes, Table) {
  // Each of these differs from kAuth: the same length but wrong, one extra character, the Basic
  // scheme, or a lower-case scheme. Only the lower-case scheme is accepted, so the scheme is
  // matched without case and the token exactly.
  const std::string wrong_token = "Bearer " + std::string(43, 'A');
  const std::string long_token = kAuth + "x";
  const std::string basic = "Basic " + kToken;
  const std::string lower = "bearer " + kToken;
  // Host is checked before the token: "host before the token" gets 403 without any Authorization.
  // A Content-Length over the limit gets 413 only with the right token, and otherwise 401. A
  // refused request with a non-zero length or a chunked body expects close, while Content-Length 0
  // keeps the connection. Any duplicate Host, Authorization, Origin, Transfer-Encoding or
  // differing Content-Length is refused.
  const Case cases[] = {
      // Token.
      {"call", "POST", "/api/call", {{"Host", kHost}, {"Authorization", kAuth}}, 0},
      {"call, name in other case",
       "POST",
       "/api/call",
       {{"host", kHost}, {"AUTHORIZATION", kAuth}},
       0},
      {"no token", "POST", "/api/call", {{"Host", kHost}}, 401},
      {"wrong token", "POST", "/api/call", {{"Host", kHost}, {"Authorization", wrong_token}}, 401},
      {"token with more after it",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", long_token}},
       401},
      {"basic scheme", "POST", "/api/call", {{"Host", kHost}, {"Authorization", basic}}, 401},
      {"scheme in lower case", "POST", "/api/call", {{"Host", kHost}, {"Authorization", lower}}, 0},
      {"two authorizations",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Authorization", kAuth}},
       401},
      {"methods", "GET", "/api/methods", {{"Host", kHost}, {"Authorization", kAuth}}, 200},
      {"methods without token", "GET", "/api/methods", {{"Host", kHost}}, 401},
      // Host.
      {"no host", "GET", "/", {}, 403},
      {"foreign host", "GET", "/", {{"Host", "evil.example:4321"}}, 403},
      {"host, other port", "GET", "/", {{"Host", "127.0.0.1:4322"}}, 403},
      {"host, port with a leading zero", "GET", "/", {{"Host", "127.0.0.1:04321"}}, 403},
      {"host without port", "GET", "/", {{"Host", "localhost"}}, 403},
      {"host with more after the port", "GET", "/", {{"Host", "localhost:4321x"}}, 403},
      {"two hosts", "GET", "/", {{"Host", kHost}, {"Host", kHost}}, 403},
      {"localhost", "GET", "/", {{"Host", "localhost:4321"}}, 200},
      {"host before the token", "POST", "/api/call", {{"Host", "evil:1"}}, 403},
      // Origin.
      {"own origin",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Origin", "http://127.0.0.1:4321"}},
       0},
      {"localhost origin",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Origin", "http://localhost:4321"}},
       0},
      {"foreign origin",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Origin", "http://evil.example"}},
       403},
      {"https origin",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Origin", "https://127.0.0.1:4321"}},
       403},
      {"null origin",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Origin", "null"}},
       403},
      {"two origins",
       "POST",
       "/api/call",
       {{"Host", kHost},
        {"Authorization", kAuth},
        {"Origin", "http://127.0.0.1:4321"},
        {"Origin", "http://127.0.0.1:4321"}},
       403},
      {"origin on a file", "GET", "/", {{"Host", kHost}, {"Origin", "http://evil.example"}}, 403},
      // Methods and paths.
      {"GET /api/call",
       "GET",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}},
       405,
       false,
       "POST"},
      {"DELETE /api/methods",
       "DELETE",
       "/api/methods",
       {{"Host", kHost}, {"Authorization", kAuth}},
       405,
       false,
       "GET"},
      {"PUT /", "PUT", "/", {{"Host", kHost}}, 405, false, "GET, HEAD"},
      {"post in lower case",
       "post",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}},
       405,
       false,
       "POST"},
      {"index", "GET", "/", {{"Host", kHost}}, 200},
      {"index with query", "GET", "/index.html?x=1", {{"Host", kHost}}, 200},
      {"HEAD", "HEAD", "/", {{"Host", kHost}}, 200},
      {"unknown file", "GET", "/missing.js", {{"Host", kHost}}, 404},
      {"unknown api", "GET", "/api/other", {{"Host", kHost}, {"Authorization", kAuth}}, 404},
      {"traversal", "GET", "/../index.html", {{"Host", kHost}}, 404},
      {"call with query", "POST", "/api/call?x", {{"Host", kHost}, {"Authorization", kAuth}}, 0},
      // Sizes: a declared length over the limit is refused from the header alone, and only
      // for a caller holding the token.
      {"length at the limit",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Content-Length", "1000"}},
       0},
      {"length over the limit",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Content-Length", "1001"}},
       413,
       true},
      {"length over the limit, no token",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Content-Length", "1001"}},
       401,
       true},
      {"chunked call",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "chunked"}},
       0},
      {"chunked in other case and spaces",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", " Chunked "}},
       0},
      // A refusal of a request with a body ends the connection; one without keeps it.
      {"refused with a body",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Content-Length", "5"}},
       401,
       true},
      {"refused, chunked",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Transfer-Encoding", "chunked"}},
       401,
       true},
      {"file with a body", "GET", "/", {{"Host", kHost}, {"Content-Length", "5"}}, 200, true},
      {"file, empty body", "GET", "/", {{"Host", kHost}, {"Content-Length", "0"}}, 200, false},
      // Framing: only "chunked" alone, and never beside Content-Length.
      {"chunked, identity",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "chunked, identity"}},
       400,
       true},
      {"identity, chunked",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "identity, chunked"}},
       400,
       true},
      {"gzip, chunked",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "gzip, chunked"}},
       400,
       true},
      {"identity",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "identity"}},
       400,
       true},
      {"chunked twice in two fields",
       "POST",
       "/api/call",
       {{"Host", kHost},
        {"Authorization", kAuth},
        {"Transfer-Encoding", "chunked"},
        {"Transfer-Encoding", "chunked"}},
       400,
       true},
      {"empty coding",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", ""}},
       400,
       true},
      {"chunked with a parameter",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Transfer-Encoding", "chunked;x=1"}},
       400,
       true},
      {"chunked and a length",
       "POST",
       "/api/call",
       {{"Host", kHost},
        {"Authorization", kAuth},
        {"Transfer-Encoding", "chunked"},
        {"Content-Length", "3"}},
       400,
       true},
      {"coding on a file, even without the host",
       "GET",
       "/",
       {{"Transfer-Encoding", "gzip"}},
       400,
       true},
      {"length not a number",
       "POST",
       "/api/call",
       {{"Host", kHost}, {"Authorization", kAuth}, {"Content-Length", "1x"}},
       400,
       true},
      {"two different lengths",
       "POST",
       "/api/call",
       {{"Host", kHost},
        {"Authorization", kAuth},
        {"Content-Length", "3"},
        {"Content-Length", "4"}},
       400,
       true},
  };
  // The config is built once and shared by every row, since RouteRequest only reads it.
  const BridgeConfig config = Config();
  for (const Case& c : cases) {
    // The request holds views into the row's strings, and the answer is decided from the head
    // alone, with no body and no socket.
    BridgeRequest request{c.method, c.target, c.headers};
    BridgeAnswer answer = RouteRequest(request, config);
    // For a call, neither status nor body is checked. The body is printed only to show why a row
    // was refused instead.
    if (c.status == 0) {
      EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kCall) << c.name << ": " << answer.body;
      continue;
    }
    EXPECT_EQ(answer.kind, BridgeAnswer::Kind::kRespond) << c.name;
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(answer.close, c.close) << c.name;
    // Collects the two headers by exact name, with the last occurrence winning. An absent header
    // leaves an empty string, so rows without an allow value expect no Allow header at all.
    std::string allow, authenticate;
    for (const auto& [name, value] : answer.headers) {
      if (name == "Allow") allow = value;
      if (name == "WWW-Authenticate") authenticate = value;
    }
    EXPECT_EQ(allow, c.allow) << c.name;
    // Every 401 must carry WWW-Authenticate "Bearer", and no other status may carry it.
    EXPECT_EQ(authenticate, c.status == 401 ? "Bearer" : "") << c.name;
    // rfind at position 0 tests only the prefix: every refusal body must start as a JSON object
    // with an "error" string.
    if (c.status != 200) {
      EXPECT_EQ(answer.body.rfind("{\"error\":\"", 0), 0u) << c.name << ": " << answer.body;
    }
  }
}

TEST(ServeRoutes, AnswerBodies) {
  const BridgeConfig config = Config();
  // The headers are moved into the request. The answer is returned by value, so it does not depend
  // on the request's lifetime.
  auto route = [&](std::string_view method, std::string_view target, Headers headers) {
    return RouteRequest(BridgeRequest{method, target, std::move(headers)}, config);
  };
  BridgeAnswer methods = route("GET", "/api/methods", {{"Host", kHost}, {"Authorization", kAuth}});
  // The methods are listed in config order as a JSON array under "methods".
  EXPECT_EQ(methods.body, R"({"methods":["A","B"]})");
  EXPECT_EQ(methods.content_type, "application/json");

  BridgeAnswer index = route("GET", "/", {{"Host", kHost}});
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Tarnwick</title>"), std::string::npos);
  EXPECT_FALSE(index.head);
  BridgeAnswer head = route("HEAD", "/", {{"Host", kHost}});
  // The HEAD answer keeps the full body and sets head, where the GET answer above leaves head
  // false.
  EXPECT_TRUE(head.head);
  EXPECT_EQ(head.body, index.body);  // the length is the body's; the body is not sent

  EXPECT_EQ(route("GET", "/x", {{"Host", kHost}}).body, R"({"error":"not found"})");
  // With no Host at all, the body names the host as the reason.
  EXPECT_EQ(route("GET", "/", {}).body, R"({"error":"forbidden host"})");
  // This request has no Authorization, yet it gets the transfer-coding error rather than 401, so
  // the coding is checked before the token.
  EXPECT_EQ(
      route("POST", "/api/call", {{"Host", kHost}, {"Transfer-Encoding", "chunked, identity"}})
          .body,
      R"({"error":"unsupported transfer coding"})");

  // The Expect value is matched without case ("100-Continue"), and the answer is still a call.
  // Without Expect the flag stays false.
  BridgeAnswer expect = route(
      "POST", "/api/call", {{"Host", kHost}, {"Authorization", kAuth}, {"Expect", "100-Continue"}});
  EXPECT_EQ(expect.kind, BridgeAnswer::Kind::kCall);
  EXPECT_TRUE(expect.expect_continue);
  EXPECT_FALSE(
      route("POST", "/api/call", {{"Host", kHost}, {"Authorization", kAuth}}).expect_continue);

  // These are fixed answers for conditions found outside the route table. The 413 and 400 answers
  // close the connection; for 431 and 503 only the status is checked.
  EXPECT_EQ(TooLarge().status, 413);
  EXPECT_TRUE(TooLarge().close);
  EXPECT_EQ(Malformed("x").status, 400);
  EXPECT_TRUE(Malformed("x").close);
  EXPECT_EQ(HeaderTooLarge().status, 431);
  EXPECT_EQ(TooManyConnections().status, 503);
}

TEST(ServeRoutes, CallBodies) {
  // One body for ParseCallBody. An empty method means the parse must fail with exactly this error
  // text.
  struct BodyCase {
    std::string body;
    std::string method;  // empty: refused with `error`
    std::string args;
    std::string error;
  };
  // An object is required and "method" must be a string. "args" may be left out and then defaults
  // to [], but if present it must be an array, so null is refused. Unknown keys such as "other"
  // are ignored.
  const BodyCase cases[] = {
      {R"({"method":"Echo","args":[1,"a",{"k":null}]})", "Echo", R"([1,"a",{"k":null}])", ""},
      {R"({"method":"Echo"})", "Echo", "[]", ""},
      {R"({"args":[],"method":"X","other":1})", "X", "[]", ""},
      {R"({"method":"Echo","args":{}})", "", "",
       R"({"error":"invalid request body: \"args\" must be an array"})"},
      {R"({"method":"Echo","args":null})", "", "",
       R"({"error":"invalid request body: \"args\" must be an array"})"},
      {R"({"args":[]})", "", "",
       R"({"error":"invalid request body: \"method\" must be a string"})"},
      {R"({"method":["Echo"]})", "", "",
       R"({"error":"invalid request body: \"method\" must be a string"})"},
      {R"("Echo")", "", "", R"({"error":"invalid request body: expected a JSON object"})"},
  };
  for (const BodyCase& c : cases) {
    Result<ParsedCall> call = ParseCallBody(c.body);
    if (c.method.empty()) {
      ASSERT_FALSE(call.ok()) << c.body;
      EXPECT_EQ(call.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(call.ok()) << c.body << ": " << call.error().message();
    EXPECT_EQ(call->method, c.method);
    // The args are compared by serializing them again, so key order and number formatting follow
    // boost::json.
    EXPECT_EQ(boost::json::serialize(call->args), c.args);
  }
  // JSON that is broken, cut short, followed by more text, holding the invalid UTF-8 byte 0xff in
  // a string, or empty must all fail. Only the error prefix is checked.
  for (std::string body : {std::string("{method"), std::string(R"({"method":"Echo")"),
                           std::string(R"({"method":"Echo"} x)"),
                           std::string("{\"method\":\"\xff\"}"), std::string()}) {
    Result<ParsedCall> call = ParseCallBody(body);
    ASSERT_FALSE(call.ok()) << body;
    EXPECT_EQ(call.error().message().rfind(R"({"error":"invalid request body: )", 0), 0u) << body;
  }

  CallResult ok;
  ok.json = R"({"a":1})";
  EXPECT_EQ(CallAnswerJson(ok), R"({"result":{"a":1}})");
  ok.json.clear();
  EXPECT_EQ(CallAnswerJson(ok), R"({"result":null})");
  CallResult failed;
  failed.ok = false;
  failed.error = "boom <&>";
  EXPECT_EQ(CallAnswerJson(failed), R"({"error":"boom \u003c\u0026\u003e"})");
  // Taking the result over gives the same text.
  for (CallResult r : {ok, failed, CallResult{true, R"([1,"x"])", {}}}) {
    std::string want = CallAnswerJson(r);
    // The text made from a moved-from result must equal the text made before from a copy.
    EXPECT_EQ(CallAnswerJson(std::move(r)), want);
  }
}

}  // namespace
}  // namespace tw::app
