/*
 * Turns JSON-RPC message text into responses for a Model Context Protocol server. ParseMessage
 * checks the envelope with the json scanner and keeps the id and params as raw bytes. Dispatch
 * picks a handler by method name. Each handler re-reads its params into Member slices and returns
 * either result JSON or an RpcError. The result or error is then wrapped in a response that echoes
 * the raw id. Tools, resources and prompts live in vectors filled by the Add methods and only read
 * by the const handlers. The list methods page through them with a decimal cursor.
 */
#include "mcp/server.h"

#include <charconv>
#include <set>

#include "base/json_writer.h"
#include "mcp/json_scan.h"

namespace tw::mcp {
namespace {

// key is decoded text. raw is a view into the text given to ReadObject, so it is valid only while
// that text lives.
struct Member {
  std::string key;
  std::string_view raw;
};

// Reads the members of a JSON object with their raw values. Duplicate keys are refused: at this
// level a repeated key would make the message ambiguous.
bool ReadObject(std::string_view raw, std::vector<Member>* out, std::string* why) {
  json::Scanner s(raw);
  s.SkipSpace();
  if (!s.Consume('{')) {
    *why = "expected an object";
    return false;
  }
  s.SkipSpace();
  if (!s.Consume('}')) {
    for (;;) {
      s.SkipSpace();
      Member m;
      if (!s.ReadString(&m.key)) {
        *why = "unreadable object";
        return false;
      }
      s.SkipSpace();
      if (!s.Consume(':') || !s.SkipValue(&m.raw)) {
        *why = "unreadable object";
        return false;
      }
      // Each new key is compared with all earlier ones. For example, {"a":1,"a":2} fails with why
      // set to duplicate key "a".
      for (const Member& o : *out) {
        if (o.key == m.key) {
          std::string q;
          AppendJsonString(q, m.key);
          *why = "duplicate key " + q;
          return false;
        }
      }
      out->push_back(std::move(m));
      s.SkipSpace();
      if (s.Consume(',')) continue;
      if (s.Consume('}')) break;
      *why = "unreadable object";
      return false;
    }
  }
  s.SkipSpace();
  // Bytes after the closing brace, other than space, are refused.
  if (!s.AtEnd()) {
    *why = "trailing data";
    return false;
  }
  return true;
}

// Returns the first member with that key. Because ReadObject refuses duplicates, there is at most
// one.
const Member* Find(const std::vector<Member>& ms, std::string_view key) {
  for (const Member& m : ms)
    if (m.key == key) return &m;
  return nullptr;
}

RpcError InvalidParams(std::string_view why) {
  return {kInvalidParams, "invalid params: " + std::string(why)};
}

// The params object of a request; absent params read as an empty object.
std::variant<std::vector<Member>, RpcError> Params(std::string_view raw) {
  std::vector<Member> ms;
  // Absent params read as no members. A present value such as null or [] is not empty, so
  // ReadObject refuses it as "expected an object".
  if (raw.empty()) return ms;
  std::string why;
  if (!ReadObject(raw, &ms, &why)) return InvalidParams(why);
  return ms;
}

// An optional string member; false when present with another type.
bool OptionalString(const std::vector<Member>& ms, std::string_view key, std::string* out,
                    bool* present = nullptr) {
  out->clear();
  const Member* m = Find(ms, key);
  if (present) *present = m != nullptr;
  if (!m) return true;
  // A present member must be a string token. A number or object has no leading quote, so
  // DecodeString returns false.
  return json::DecodeString(m->raw, out);
}

// Pagination: the cursor is the decimal index of the first item of the page.
std::variant<size_t, RpcError> PageStart(const std::vector<Member>& ms, size_t total) {
  std::string cursor;
  bool present;
  if (!OptionalString(ms, "cursor", &cursor, &present)) return InvalidParams("invalid cursor");
  if (!present || cursor.empty()) return size_t{0};
  size_t start = 0;
  auto r = std::from_chars(cursor.data(), cursor.data() + cursor.size(), start);
  // from_chars skips no whitespace, so " 5" is refused. Signs are refused explicitly by the check
  // on the first byte.
  if (r.ec != std::errc() || r.ptr != cursor.data() + cursor.size() || start > total ||
      cursor[0] == '+' || cursor[0] == '-')
    return InvalidParams("invalid cursor");
  return start;
}

void NextCursor(JsonWriter& w, size_t end, size_t total) {
  // nextCursor appears only while items remain after this page, and it holds the next start index.
  if (end < total) w.Key("nextCursor").String(std::to_string(end));
}

}  // namespace

// Each text becomes its own {"type":"text"} content item. structured is inserted raw, so it must
// already be compact JSON.
std::string EncodeToolResult(const ToolResult& r) {
  JsonWriter w;
  w.BeginObject().Key("content").BeginArray();
  for (const std::string& t : r.texts) {
    w.BeginObject().Key("type").String("text").Key("text").String(t).EndObject();
  }
  w.EndArray();
  if (!r.structured.empty()) w.Key("structuredContent").Raw(r.structured);
  w.Key("isError").Bool(r.isError);
  w.EndObject();
  return w.Take();
}

std::string ErrorResponse(std::string_view rawId, int code, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id");
  // An empty rawId is written as null. This covers replies where the id was missing or could not
  // be read.
  if (rawId.empty())
    w.Null();
  else
    w.Raw(rawId);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message).EndObject();
  w.EndObject();
  return w.Take();
}

// Built by concatenation with no escaping. rawId must be non-empty JSON and resultJson a complete
// JSON value; Dispatch calls this only for requests, which always carry an id.
std::string ResultResponse(std::string_view rawId, std::string_view resultJson) {
  std::string out;
  out.reserve(resultJson.size() + rawId.size() + 32);
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  out += rawId;
  out += ",\"result\":";
  out += resultJson;
  out += '}';
  return out;
}

// Checks happen in a fixed order. Invalid JSON gets a parse error. A batch array or non-object
// gets an invalid-request error. Then the members are read and the id is taken. Only after that
// are jsonrpc, method and params checked. Errors before the id is read carry a null id.
ParsedMessage ParseMessage(std::string_view text) {
  ParsedMessage p;
  json::Scanner s(text);
  s.SkipSpace();
  // The first byte is peeked before validation. It tells batch arrays apart from other values once
  // IsValue has passed.
  char first = s.Peek();
  if (!json::IsValue(text)) {
    p.errorResponse = ErrorResponse({}, kParseError, "parse error: invalid JSON");
    return p;
  }
  if (first == '[') {
    p.errorResponse =
        ErrorResponse({}, kInvalidRequest, "invalid request: batches are not supported");
    return p;
  }
  std::vector<Member> ms;
  std::string why;
  if (first != '{') {
    p.errorResponse = ErrorResponse({}, kInvalidRequest, "invalid request: expected an object");
    return p;
  }
  if (!ReadObject(text, &ms, &why)) {
    p.errorResponse = ErrorResponse({}, kInvalidRequest, "invalid request: " + why);
    return p;
  }
  Message m;
  // The id first, so that later errors can name the request.
  if (const Member* id = Find(ms, "id")) {
    char c = id->raw.empty() ? '\0' : id->raw[0];
    // Only a string or a number starts with a quote, a minus or a digit. null, true, objects and
    // arrays are refused, and the reply then carries a null id.
    if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) {
      p.errorResponse =
          ErrorResponse({}, kInvalidRequest, "invalid request: id must be a string or number");
      return p;
    }
    m.id = std::string(id->raw);
  }
  auto fail = [&](std::string_view why) {
    p.errorResponse = ErrorResponse(m.id, kInvalidRequest, "invalid request: " + std::string(why));
    return p;
  };
  const Member* version = Find(ms, "jsonrpc");
  // The raw bytes must be exactly "2.0" in quotes. Any other spelling, even an escaped one, is
  // refused.
  if (!version || version->raw != "\"2.0\"") return fail("jsonrpc must be \"2.0\"");
  const Member* method = Find(ms, "method");
  if (!method) {
    // A response from the client; this server sends no requests, so it is dropped.
    if (!m.id.empty() && (Find(ms, "result") || Find(ms, "error"))) return {Message{}, {}};
    return fail("method required");
  }
  if (!json::DecodeString(method->raw, &m.method) || m.method.empty())
    return fail("method must be a non-empty string");
  if (const Member* params = Find(ms, "params")) {
    if (params->raw.empty() || params->raw[0] != '{') {
      // A notification with non-object params is dropped silently, since there is no id to answer.
      if (m.id.empty()) return {Message{}, {}};
      p.errorResponse =
          ErrorResponse(m.id, kInvalidParams, "invalid params: params must be an object");
      return p;
    }
    // params stays raw; each handler re-reads it through Params.
    m.params = std::string(params->raw);
  }
  p.message = std::move(m);
  return p;
}

// A page size of zero becomes 1, so each page moves the cursor forward.
Server::Server(Identity identity, std::string instructions, size_t pageSize)
    : identity_(std::move(identity)),
      instructions_(std::move(instructions)),
      pageSize_(pageSize ? pageSize : 1) {}

void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }
void Server::AddResource(Resource resource) { resources_.push_back(std::move(resource)); }
void Server::AddPrompt(Prompt prompt) { prompts_.push_back(std::move(prompt)); }

// Returns nothing for dropped messages such as notifications and client responses. Messages that
// cannot be parsed get the error response built by ParseMessage.
std::optional<std::string> Server::Handle(std::string_view text, const CancelToken& token) const {
  ParsedMessage p = ParseMessage(text);
  if (!p.message) {
    if (p.errorResponse.empty()) return std::nullopt;
    return p.errorResponse;
  }
  return Dispatch(*p.message, token);
}

std::optional<std::string> Server::Dispatch(const Message& m, const CancelToken& token) const {
  if (m.method.empty()) return std::nullopt;    // a client response
  if (m.IsNotification()) return std::nullopt;  // initialized, cancelled (stdio), others
  std::variant<std::string, RpcError> r;
  const std::string& method = m.method;
  if (method == "initialize") {
    r = Initialize(m.params);
  } else if (method == "ping") {
    r = std::string("{}");
  } else if (method == "tools/list") {
    r = ListTools(m.params);
  } else if (method == "tools/call") {
    r = CallTool(m.params, token);
  } else if (method == "resources/list") {
    r = ListResources(m.params);
  } else if (method == "resources/read") {
    r = ReadResource(m.params, token);
  } else if (method == "resources/templates/list") {
    r = std::string("{\"resourceTemplates\":[]}");
  } else if (method == "prompts/list") {
    r = ListPrompts(m.params);
  } else if (method == "prompts/get") {
    r = GetPrompt(m.params);
  } else if (method == "logging/setLevel") {
    r = SetLevel(m.params);
  } else {
    std::string q;
    AppendJsonString(q, method);
    // The method name is JSON-quoted inside the message, so control characters cannot break the
    // error text.
    return ErrorResponse(m.id, kMethodNotFound, "method not found: " + q);
  }
  // A handler's RpcError keeps its code and message, and gets the request's id.
  if (auto* e = std::get_if<RpcError>(&r)) return ErrorResponse(m.id, e->code, e->message);
  return ResultResponse(m.id, std::get<std::string>(r));
}

std::variant<std::string, RpcError> Server::Initialize(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  std::string asked;
  // A missing or unknown revision gets the latest one; the client decides whether it can go on.
  OptionalString(std::get<0>(ps), "protocolVersion", &asked);
  std::string revision = kLatestRevision;
  // Only an exact match keeps the client's revision. For example, "2024-11-05" comes back as is,
  // and any unknown text gets kLatestRevision.
  for (const char* known : kRevisions)
    if (asked == known) revision = known;
  JsonWriter w;
  w.BeginObject();
  w.Key("protocolVersion").String(revision);
  w.Key("capabilities").BeginObject();
  w.Key("logging").BeginObject().EndObject();
  w.Key("prompts").BeginObject().Key("listChanged").Bool(true).EndObject();
  w.Key("resources").BeginObject().Key("listChanged").Bool(true).EndObject();
  w.Key("tools").BeginObject().Key("listChanged").Bool(true).EndObject();
  w.EndObject();
  w.Key("serverInfo").BeginObject();
  w.Key("name").String(identity_.name).Key("version").String(identity_.version);
  w.EndObject();
  if (!instructions_.empty()) w.Key("instructions").String(instructions_);
  w.EndObject();
  return w.Take();
}

std::variant<std::string, RpcError> Server::ListTools(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  auto start = PageStart(std::get<0>(ps), tools_.size());
  if (auto* e = std::get_if<RpcError>(&start)) return *e;
  // With 3 tools and a page size of 20, begin 0 gives end = min(3, 20) = 3, and no nextCursor is
  // written.
  size_t begin = std::get<size_t>(start), end = std::min(tools_.size(), begin + pageSize_);
  JsonWriter w;
  w.BeginObject().Key("tools").BeginArray();
  for (size_t i = begin; i < end; i++) {
    const Tool& t = tools_[i];
    w.BeginObject();
    w.Key("name").String(t.name);
    w.Key("description").String(t.description);
    // inputSchema is inserted raw, so it must be a JSON object when the tool is added.
    w.Key("inputSchema").Raw(t.inputSchema);
    w.Key("annotations").BeginObject();
    w.Key("readOnlyHint").Bool(t.annotations.readOnlyHint);
    w.Key("destructiveHint").Bool(t.annotations.destructiveHint);
    w.Key("idempotentHint").Bool(t.annotations.idempotentHint);
    w.Key("openWorldHint").Bool(t.annotations.openWorldHint);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  NextCursor(w, end, tools_.size());
  w.EndObject();
  return w.Take();
}

std::variant<std::string, RpcError> Server::CallTool(std::string_view params,
                                                     const CancelToken& token) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  const auto& ms = std::get<0>(ps);
  std::string name;
  const Member* n = Find(ms, "name");
  if (!n || !json::DecodeString(n->raw, &name)) return InvalidParams("tool name required");
  const Tool* tool = nullptr;
  // The loop does not stop at a match, so with repeated names the last tool added is called.
  for (const Tool& t : tools_)
    if (t.name == name) tool = &t;
  if (!tool) {
    std::string q;
    AppendJsonString(q, name);
    return RpcError{kInvalidParams, "unknown tool " + q};
  }
  const Member* args = Find(ms, "arguments");
  // arguments reaches the handler as raw bytes, including any repeated keys inside it. When
  // absent, it is an empty view; null arrives as the text null.
  ToolReply reply = tool->handler(token, args ? args->raw : std::string_view());
  // A handler's RpcError becomes a JSON-RPC error. A ToolResult with isError set is still sent as
  // a normal result.
  if (auto* e = std::get_if<RpcError>(&reply)) return *e;
  return EncodeToolResult(std::get<ToolResult>(reply));
}

std::variant<std::string, RpcError> Server::ListResources(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  auto start = PageStart(std::get<0>(ps), resources_.size());
  if (auto* e = std::get_if<RpcError>(&start)) return *e;
  size_t begin = std::get<size_t>(start), end = std::min(resources_.size(), begin + pageSize_);
  JsonWriter w;
  w.BeginObject().Key("resources").BeginArray();
  for (size_t i = begin; i < end; i++) {
    const Resource& r = resources_[i];
    w.BeginObject().Key("uri").String(r.uri).Key("name").String(r.name);
    w.Key("mimeType").String(r.mimeType).EndObject();
  }
  w.EndArray();
  NextCursor(w, end, resources_.size());
  w.EndObject();
  return w.Take();
}

std::variant<std::string, RpcError> Server::ReadResource(std::string_view params,
                                                         const CancelToken& token) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  std::string uri;
  const Member* u = Find(std::get<0>(ps), "uri");
  if (!u || !json::DecodeString(u->raw, &uri)) return InvalidParams("uri required");
  // The first resource with that uri answers.
  for (const Resource& r : resources_) {
    if (r.uri != uri) continue;
    // A token that has already fired stops the read and is reported as an internal error with the
    // token's message.
    if (Status st = token.Err(); !st.ok()) return RpcError{kInternalError, st.message()};
    Result<ResourceContents> c = r.read(token);
    if (!c.ok()) return RpcError{kInternalError, c.message()};
    JsonWriter w;
    w.BeginObject().Key("contents").BeginArray().BeginObject();
    w.Key("uri").String(c->uri).Key("mimeType").String(c->mimeType).Key("text").String(c->text);
    w.EndObject().EndArray().EndObject();
    return w.Take();
  }
  std::string q;
  AppendJsonString(q, uri);
  return RpcError{kResourceNotFound, "resource not found: " + q};
}

std::variant<std::string, RpcError> Server::ListPrompts(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  auto start = PageStart(std::get<0>(ps), prompts_.size());
  if (auto* e = std::get_if<RpcError>(&start)) return *e;
  size_t begin = std::get<size_t>(start), end = std::min(prompts_.size(), begin + pageSize_);
  JsonWriter w;
  w.BeginObject().Key("prompts").BeginArray();
  for (size_t i = begin; i < end; i++) {
    w.BeginObject().Key("name").String(prompts_[i].name);
    w.Key("description").String(prompts_[i].description).EndObject();
  }
  w.EndArray();
  NextCursor(w, end, prompts_.size());
  w.EndObject();
  return w.Take();
}

std::variant<std::string, RpcError> Server::GetPrompt(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  const auto& ms = std::get<0>(ps);
  std::string name;
  const Member* n = Find(ms, "name");
  if (!n || !json::DecodeString(n->raw, &name)) return InvalidParams("prompt name required");
  const Prompt* prompt = nullptr;
  for (const Prompt& p : prompts_)
    if (p.name == name) prompt = &p;
  if (!prompt) {
    std::string q;
    AppendJsonString(q, name);
    return RpcError{kInvalidParams, "unknown prompt " + q};
  }
  std::map<std::string, std::string> args;
  // Absent or null arguments give an empty map. Any other value must be an object of string
  // values; for example, {"n":5} refuses the whole request.
  if (const Member* a = Find(ms, "arguments"); a && a->raw != "null") {
    std::vector<Member> am;
    std::string why;
    if (!ReadObject(a->raw, &am, &why)) return InvalidParams("arguments: " + why);
    for (const Member& x : am) {
      // args[x.key] creates the entry before decoding into it. A failure returns at once, so a
      // half-filled map is never used.
      if (!json::DecodeString(x.raw, &args[x.key]))
        return InvalidParams("prompt arguments must be strings");
    }
  }
  PromptReply reply = prompt->get(args);
  if (auto* e = std::get_if<RpcError>(&reply)) return *e;
  const PromptResult& pr = std::get<PromptResult>(reply);
  JsonWriter w;
  w.BeginObject();
  // The description is left out when empty.
  if (!pr.description.empty()) w.Key("description").String(pr.description);
  w.Key("messages").BeginArray();
  for (const PromptMessage& pm : pr.messages) {
    w.BeginObject().Key("role").String(pm.role).Key("content").BeginObject();
    w.Key("type").String("text").Key("text").String(pm.text).EndObject().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

std::variant<std::string, RpcError> Server::SetLevel(std::string_view params) const {
  auto ps = Params(params);
  if (auto* e = std::get_if<RpcError>(&ps)) return *e;
  // std::less<> allows lookups by string_view without a conversion. The set is built once, on
  // first use.
  static const std::set<std::string, std::less<>> kLevels = {
      "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  std::string level;
  const Member* l = Find(std::get<0>(ps), "level");
  if (!l || !json::DecodeString(l->raw, &level) || !kLevels.count(level))
    return InvalidParams("unknown logging level");
  // Logging is advertised so that clients may set a level; this server logs nothing.
  return std::string("{}");
}

}  // namespace tw::mcp
