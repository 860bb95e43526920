// The stateless streamable-HTTP transport: header rules, and which posts get a JSON answer,
// a 202 or a transport error.
#include "mcp/streamable_http.h"

#include <gtest/gtest.h>

#include "mcp/tool_server.h"

namespace tw::mcp {
namespace {

// Each case starts from a valid ping and changes one field, so each status follows from that
// field.
TEST(StreamableHTTPTest, Rules) {
  auto server = NewHTTPServer(nullptr, std::nullopt, nullptr);
  const std::string ping = R"({"jsonrpc":"2.0","id":5,"method":"ping"})";
  struct Case {
    std::string name;
    HTTPMessage m;
    int status;
    std::string bodyPart;
  };
  HTTPMessage ok{"127.0.0.1:8765", "application/json", "application/json, text/event-stream",
                 std::nullopt, ping};
  // The edit is applied to a copy of the valid message, leaving the baseline unchanged for the
  // next case.
  auto with = [&](auto edit) {
    HTTPMessage m = ok;
    edit(m);
    return m;
  };
  // Host must name the loopback interface; a foreign name or a missing Host gets 403. Accept may
  // be absent or a wildcard but must allow JSON. Content-Type is matched ignoring case and
  // parameters.
  std::vector<Case> cases = {
      {"ping", ok, 200, R"({"jsonrpc":"2.0","id":5,"result":{}})"},
      {"no Accept", with([](HTTPMessage& m) { m.accept.reset(); }), 200, "\"result\""},
      {"Accept */*", with([](HTTPMessage& m) { m.accept = "*/*"; }), 200, "\"result\""},
      {"content type with charset",
       with([](HTTPMessage& m) { m.contentType = "Application/JSON; charset=utf-8"; }), 200,
       "\"result\""},
      {"localhost host", with([](HTTPMessage& m) { m.host = "localhost:1"; }), 200, "\"result\""},
      {"ipv6 loopback", with([](HTTPMessage& m) { m.host = "[::1]:8765"; }), 200, "\"result\""},
      {"rebound name", with([](HTTPMessage& m) { m.host = "evil.example:8765"; }), 403,
       "invalid Host"},
      {"no host", with([](HTTPMessage& m) { m.host.reset(); }), 403, "invalid Host"},
      {"event stream only", with([](HTTPMessage& m) { m.accept = "text/event-stream"; }), 406,
       "Not Acceptable"},
      {"text body", with([](HTTPMessage& m) { m.contentType = "text/plain"; }), 415,
       "Unsupported Media Type"},
      {"no content type", with([](HTTPMessage& m) { m.contentType.reset(); }), 415,
       "Unsupported Media Type"},
      {"known revision", with([](HTTPMessage& m) { m.protocolVersion = "2025-03-26"; }), 200,
       "\"result\""},
      {"unknown revision", with([](HTTPMessage& m) { m.protocolVersion = "2099-01-01"; }), 400,
       "Unsupported protocol version"},
      {"parse error", with([](HTTPMessage& m) { m.body = "{nope"; }), 400, "-32700"},
      {"notification",
       with([](HTTPMessage& m) { m.body = R"({"jsonrpc":"2.0","method":"notifications/x"})"; }),
       202, ""},
      {"client response",
       with([](HTTPMessage& m) { m.body = R"({"jsonrpc":"2.0","id":1,"result":{}})"; }), 202, ""},
  };
  for (const Case& c : cases) {
    HTTPAnswer a = HandleStreamableHTTP(*server, c.m, CancelToken::Background());
    EXPECT_EQ(a.status, c.status) << c.name;
    // An empty bodyPart matches any body, so for 202 cases the real check is the empty-body test
    // below.
    EXPECT_NE(a.body.find(c.bodyPart), std::string::npos) << c.name << ": " << a.body;
    if (c.status == 202) {
      EXPECT_TRUE(a.body.empty()) << c.name;
    } else {
      // Every non-202 answer, including 403, 406 and 415, is sent as JSON.
      EXPECT_EQ(a.contentType, "application/json") << c.name;
    }
  }
}

}  // namespace
}  // namespace tw::mcp
