/*
 * Feeds raw JSON-RPC text to Server::Handle and checks the parsed replies. The tests cover version
 * negotiation, standard error codes for malformed input, silence for notifications and client
 * responses, cursor paging of lists, and dispatch to the tool, resource and prompt handlers. The
 * fixture's tool handlers copy the raw arguments into lastArgs_, so tests can see exactly what the
 * server forwarded. Call maps "no reply" to a JSON null, and Request wraps a method and optional
 * params into a request with id 7.
 */
#include "mcp/server.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

namespace tw::mcp {
namespace {

namespace json = boost::json;

// A server with two tools, one resource and one prompt, paged two items at a time.
class ServerTest : public ::testing::Test {
 protected:
  // With a page size of 2 and three tools, tools/list returns a and b on the first page and c on
  // the second.
  ServerTest() : server_({"test-server", "9.9"}, "be careful", 2) {
    for (std::string name : {"a", "b", "c"}) {
      // The first annotation flag is what tools/list reports as readOnlyHint, as
      // ListsPageThroughCursors checks.
      server_.AddTool(Tool{name,
                           "tool " + name,
                           "{\"type\":\"object\"}",
                           {true, false, true, false},
                           [this, name](const CancelToken&, std::string_view raw) -> ToolReply {
                             // The arguments text is kept as received, so tests can see that
                             // duplicate keys survive and that omitted arguments arrive as an
                             // empty string.
                             lastArgs_ = std::string(raw);
                             // Tool c returns an RpcError, which must become a JSON-RPC error.
                             // Tool b sets the result's error flag instead, which must stay inside
                             // a normal result.
                             if (name == "c") return RpcError{kInvalidParams, "bad c"};
                             return ToolResult{{"hello"}, "{\"x\":1}", name == "b"};
                           }});
    }
    server_.AddResource(Resource{
        "r", "test://r", "text/plain", [](const CancelToken&) {
          // This callback ignores its token. The cancelled read in ResourcesAndPrompts still
          // fails, so that test depends on the server checking the token itself.
          return Result<ResourceContents>(ResourceContents{"test://r", "text/plain", "body"});
        }});
    server_.AddPrompt(
        Prompt{"p", "a prompt", [](const std::map<std::string, std::string>& args) -> PromptReply {
                 // Any argument is rejected, which lets prompts/get with arguments check that
                 // handler errors pass through with their message.
                 if (!args.empty()) return RpcError{kInvalidParams, "no args"};
                 return PromptResult{"desc", {{"user", "do it"}}};
               }});
  }

  // Sends one message text; returns the parsed response, or null for no response.
  json::value Call(std::string_view text, const CancelToken& t = CancelToken()) {
    std::optional<std::string> r = server_.Handle(text, t);
    // Handle gives no value for notifications and client responses, and null lets tests assert
    // that with is_null.
    if (!r) return nullptr;
    return json::parse(*r);
  }
  json::value Request(std::string_view method, std::string_view params = {}) {
    // The params text is spliced in unparsed, so callers pass already-encoded JSON.
    std::string text = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"" + std::string(method) + "\"";
    if (!params.empty()) text += ",\"params\":" + std::string(params);
    return Call(text + "}");
  }

  Server server_;
  std::string lastArgs_;
};

// Code and Msg throw from at() when the reply has no error object, which fails the calling test.
int64_t Code(const json::value& v) { return v.at("error").at("code").as_int64(); }
std::string Msg(const json::value& v) {
  return std::string(v.at("error").at("message").as_string());
}

// A revision the server knows is echoed back. A later or unknown revision is answered with the
// newest supported one rather than an error.
TEST_F(ServerTest, InitializeAnswersKnownRevisionsElseLatest) {
  const std::pair<std::string, std::string> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    json::value r =
        Request("initialize", "{\"protocolVersion\":\"" + asked + "\",\"capabilities\":{}}");
    const json::object& res = r.at("result").as_object();
    EXPECT_EQ(res.at("protocolVersion").as_string(), answered) << asked;
    EXPECT_EQ(res.at("serverInfo").at("name").as_string(), "test-server");
    EXPECT_EQ(res.at("instructions").as_string(), "be careful");
    const json::object& caps = res.at("capabilities").as_object();
    EXPECT_TRUE(caps.contains("logging"));
    for (const char* k : {"tools", "resources", "prompts"})
      EXPECT_EQ(caps.at(k).at("listChanged"), json::value(true)) << k;
    // Resources advertise listChanged but not subscribe, and no completions capability is offered.
    EXPECT_FALSE(caps.at("resources").as_object().contains("subscribe"));
    EXPECT_FALSE(caps.contains("completions"));
  }
}

// nullId marks replies where no id can be echoed: unparsable text, non-object messages, an id of
// the wrong type, or duplicate keys. Once an object parses with a usable id, later errors echo
// that id.
TEST_F(ServerTest, MalformedMessagesGetStandardErrors) {
  struct Case {
    std::string text;
    int code;
    bool nullId;
  };
  // Text after a complete object is a parse error. A batch array is an invalid request even when
  // its element is a valid ping.
  const Case cases[] = {
      {"{", kParseError, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x", kParseError, true},
      {"\xff", kParseError, true},
      {"{\"a\":\"\xc3\"}", kParseError, true},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", kInvalidRequest, true},
      {"[]", kInvalidRequest, true},
      {"42", kInvalidRequest, true},
      {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}", kInvalidRequest, true},
      {"{\"jsonrpc\":\"1.0\",\"id\":1,\"method\":\"ping\"}", kInvalidRequest, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1}", kInvalidRequest, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":5}", kInvalidRequest, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"method\":\"ping\"}", kInvalidRequest,
       true},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"nope\"}", kMethodNotFound, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":[1]}", kInvalidParams,
       false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}",
       kInvalidParams, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"logging/"
       "setLevel\",\"params\":{\"level\":\"loud\"}}",
       kInvalidParams, false},
  };
  for (const Case& c : cases) {
    json::value r = Call(c.text);
    ASSERT_TRUE(r.is_object()) << c.text;
    EXPECT_EQ(Code(r), c.code) << c.text;
    EXPECT_EQ(r.at("id").is_null(), c.nullId) << c.text;
  }
}

// Messages without an id get no reply, even with an unknown method or invalid params. A message
// with an id and a result is a response from the client and is also swallowed.
TEST_F(ServerTest, NotificationsAndClientResponsesGetNoAnswer) {
  for (std::string text : {
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
           "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
           "cancelled\",\"params\":{\"requestId\":1}}",
           "{\"jsonrpc\":\"2.0\",\"method\":\"unknown/notification\"}",
           "{\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":7}",
           "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}",
       }) {
    EXPECT_TRUE(Call(text).is_null()) << text;
  }
}

TEST_F(ServerTest, PingAndSetLevelAnswerEmptyResults) {
  EXPECT_EQ(Request("ping").at("result"), json::object());
  EXPECT_EQ(Request("logging/setLevel", "{\"level\":\"debug\"}").at("result"), json::object());
  // The id comes back exactly as sent.
  json::value r = Call("{\"jsonrpc\":\"2.0\",\"id\":\"a\\u0062\",\"method\":\"ping\"}");
  // The escaped character is decoded when parsed, so the comparison is between values, not raw
  // bytes.
  EXPECT_EQ(r.at("id").as_string(), "ab");
}

TEST_F(ServerTest, ListsPageThroughCursors) {
  json::value first = Request("tools/list");
  const json::array& tools = first.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name").as_string(), "a");
  EXPECT_EQ(tools[0].at("annotations").at("readOnlyHint"), json::value(true));
  EXPECT_EQ(tools[0].at("inputSchema").at("type").as_string(), "object");
  // The cursor is opaque and is sent back verbatim. The last page leaves out nextCursor entirely
  // instead of sending an empty one.
  std::string cursor(first.at("result").at("nextCursor").as_string());
  json::value second = Request("tools/list", "{\"cursor\":\"" + cursor + "\"}");
  ASSERT_EQ(second.at("result").at("tools").as_array().size(), 1u);
  EXPECT_EQ(second.at("result").at("tools").at(0).at("name").as_string(), "c");
  EXPECT_FALSE(second.at("result").as_object().contains("nextCursor"));

  json::value res = Request("resources/list");
  EXPECT_EQ(res.at("result").at("resources").at(0).at("uri").as_string(), "test://r");
  EXPECT_EQ(res.at("result").at("resources").at(0).at("mimeType").as_string(), "text/plain");
  json::value prompts = Request("prompts/list");
  EXPECT_EQ(prompts.at("result").at("prompts").at(0).at("description").as_string(), "a prompt");
}

TEST_F(ServerTest, ToolCallsPassRawArgumentsAndResults) {
  // The duplicate keys reach the tool untouched, which shows the raw text is forwarded and not
  // rebuilt from a parsed object.
  json::value r = Request("tools/call", "{\"name\":\"b\",\"arguments\":{\"k\":1,\"k\":2}}");
  EXPECT_EQ(lastArgs_, "{\"k\":1,\"k\":2}");
  const json::object& res = r.at("result").as_object();
  EXPECT_EQ(res.at("content").at(0).at("type").as_string(), "text");
  EXPECT_EQ(res.at("content").at(0).at("text").as_string(), "hello");
  EXPECT_EQ(res.at("structuredContent").at("x").as_int64(), 1);
  // isError comes from tool b's own flag and is still a result, not a JSON-RPC error.
  EXPECT_EQ(res.at("isError"), json::value(true));

  Request("tools/call", "{\"name\":\"a\"}");
  // With arguments left out, the handler sees an empty string, not "{}".
  EXPECT_EQ(lastArgs_, "");

  json::value e = Request("tools/call", "{\"name\":\"c\",\"arguments\":{}}");
  EXPECT_EQ(Code(e), kInvalidParams);
  EXPECT_EQ(Msg(e), "bad c");

  // The quote inside the unknown name comes back escaped inside the quoted name in the message.
  json::value unknown = Request("tools/call", "{\"name\":\"x\\\"y\",\"arguments\":{}}");
  EXPECT_EQ(Code(unknown), kInvalidParams);
  EXPECT_EQ(Msg(unknown), "unknown tool \"x\\\"y\"");
}

TEST_F(ServerTest, ResourcesAndPrompts) {
  json::value r = Request("resources/read", "{\"uri\":\"test://r\"}");
  const json::value& c = r.at("result").at("contents").at(0);
  EXPECT_EQ(c.at("uri").as_string(), "test://r");
  EXPECT_EQ(c.at("mimeType").as_string(), "text/plain");
  EXPECT_EQ(c.at("text").as_string(), "body");
  EXPECT_EQ(Code(Request("resources/read", "{\"uri\":\"test://other\"}")), kResourceNotFound);

  // The token is cancelled before the call, so the read fails with the token's error text.
  CancelSource src = WithCancel(CancelToken());
  src.cancel();
  json::value cancelled = Call(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/read\",\"params\":{\"uri\":\"test://"
      "r\"}}",
      src.token);
  EXPECT_EQ(Msg(cancelled), "context canceled");

  json::value p = Request("prompts/get", "{\"name\":\"p\"}");
  EXPECT_EQ(p.at("result").at("description").as_string(), "desc");
  const json::value& m = p.at("result").at("messages").at(0);
  EXPECT_EQ(m.at("role").as_string(), "user");
  EXPECT_EQ(m.at("content").at("text").as_string(), "do it");
  EXPECT_EQ(Msg(Request("prompts/get", "{\"name\":\"p\",\"arguments\":{\"a\":\"b\"}}")), "no args");
  // An unknown prompt name is invalid params, the same as an unknown tool.
  EXPECT_EQ(Code(Request("prompts/get", "{\"name\":\"q\"}")), kInvalidParams);
}

}  // namespace
}  // namespace tw::mcp
