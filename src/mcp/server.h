// A Model Context Protocol server over JSON-RPC 2.0: tools, resources and prompts, answered
// one message at a time. The same Server serves the stdio loop (stdio.h) and any HTTP
// endpoint, which passes each request body to Handle.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace tw::mcp {

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kResourceNotFound = -32002;

inline constexpr char kLatestRevision[] = "2025-11-25";
// The revisions initialize answers with when a client asks for them.
inline constexpr const char* kRevisions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                             "2025-11-25"};

// A JSON-RPC error answer. Handlers here return std::variant<T, RpcError> rather than
// tw::Result<T, RpcError> on purpose: an RpcError is not a failure of ours with a text for
// people but the other answer the peer receives, code and message as they go on the wire,
// and every layer passes it on unchanged (`if (auto* e = std::get_if<RpcError>(&r)) return
// *e;`). Failures of the tree's own operations (a resource read, the store) are Results and
// become an RpcError or a tool error where they reach the protocol.
struct RpcError {
  int code = kInternalError;
  std::string message;
};

struct ToolResult {
  std::vector<std::string> texts;  // text content items
  std::string structured;          // compact JSON of the structured content; empty for none
  bool isError = false;
};

// The result object of tools/call as sent on the wire.
std::string EncodeToolResult(const ToolResult& r);

struct ToolAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = false;
  bool idempotentHint = false;
  bool openWorldHint = false;
};

using ToolReply = std::variant<ToolResult, RpcError>;
// Gets the request's token and the raw bytes of "arguments" (empty when absent).
using ToolHandler = std::function<ToolReply(const CancelToken&, std::string_view)>;

struct Tool {
  std::string name;
  std::string description;
  std::string inputSchema;  // compact JSON object
  ToolAnnotations annotations;
  ToolHandler handler;
};

struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::string text;
};

struct Resource {
  std::string name;
  std::string uri;
  std::string mimeType;
  std::function<Result<ResourceContents>(const CancelToken&)> read;
};

struct PromptMessage {
  std::string role;  // "user"
  std::string text;
};

struct PromptResult {
  std::string description;
  std::vector<PromptMessage> messages;
};

using PromptReply = std::variant<PromptResult, RpcError>;

struct Prompt {
  std::string name;
  std::string description;
  std::function<PromptReply(const std::map<std::string, std::string>&)> get;
};

// One parsed JSON-RPC message.
struct Message {
  std::string id;      // raw JSON of the id; empty for notifications
  std::string method;  // empty for responses from the client
  std::string params;  // raw JSON of params; empty when absent
  bool IsNotification() const { return id.empty(); }
};

// Reads one message. On failure the error holds the response to send (always sent, with id
// null when the id could not be read).
struct ParsedMessage {
  std::optional<Message> message;
  std::string errorResponse;
};
ParsedMessage ParseMessage(std::string_view text);

// JSON-RPC response texts (no line break).
std::string ErrorResponse(std::string_view rawId, int code, std::string_view message);
std::string ResultResponse(std::string_view rawId, std::string_view resultJson);

struct Identity {
  std::string name;
  std::string version;
};

class Server {
 public:
  Server(Identity identity, std::string instructions, size_t pageSize = 20);

  // Registration happens before serving; the tables are only read afterwards.
  void AddTool(Tool tool);
  void AddResource(Resource resource);
  void AddPrompt(Prompt prompt);

  // Answers one parsed message; nothing for notifications and client responses.
  std::optional<std::string> Dispatch(const Message& m, const CancelToken& token) const;
  // Stateless handling of one JSON-RPC message text: the response text, or nothing.
  std::optional<std::string> Handle(std::string_view text, const CancelToken& token) const;

  const std::vector<Tool>& tools() const { return tools_; }

 private:
  std::variant<std::string, RpcError> Initialize(std::string_view params) const;
  std::variant<std::string, RpcError> ListTools(std::string_view params) const;
  std::variant<std::string, RpcError> CallTool(std::string_view params,
                                               const CancelToken& token) const;
  std::variant<std::string, RpcError> ListResources(std::string_view params) const;
  std::variant<std::string, RpcError> ReadResource(std::string_view params,
                                                   const CancelToken& token) const;
  std::variant<std::string, RpcError> ListPrompts(std::string_view params) const;
  std::variant<std::string, RpcError> GetPrompt(std::string_view params) const;
  std::variant<std::string, RpcError> SetLevel(std::string_view params) const;

  Identity identity_;
  std::string instructions_;
  size_t pageSize_;
  std::vector<Tool> tools_;
  std::vector<Resource> resources_;
  std::vector<Prompt> prompts_;
};

}  // namespace tw::mcp
