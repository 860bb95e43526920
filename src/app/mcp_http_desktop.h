// The desktop's in-app MCP endpoint: settings and credentials in the private "mcp-http"
// directory, the service's life cycle (start, apply, stop, shut-down) and the state the
// settings panel shows. A new listener is bound before the old one is stopped, so a port
// change that fails leaves the previous endpoint running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "mcp/candidate_store.h"
#include "mcp/gate.h"
#include "store/store.h"

namespace tw::app {

class mcpHTTPServer;

inline constexpr int kMCPRequestBudget = 8;
inline constexpr char kMCPTransport[] = "streamable-http";

struct MCPSettingsRequest {
  bool Enabled = false;
  int64_t Port = 0;
};
constexpr auto JsonFields(const MCPSettingsRequest*) {
  return std::make_tuple(Field("enabled", &MCPSettingsRequest::Enabled),
                         Field("port", &MCPSettingsRequest::Port));
}

struct MCPSettingsState {
  bool ConfiguredEnabled = false;
  int64_t Port = 0;
  bool Running = false;
  std::string ActualURL;
  std::string Error;
  std::string Status;
  std::string Transport = kMCPTransport;
  bool TokenAvailable = false;
};
constexpr auto JsonFields(const MCPSettingsState*) {
  using S = MCPSettingsState;
  return std::make_tuple(Field("configuredEnabled", &S::ConfiguredEnabled), Field("port", &S::Port),
                         Field("running", &S::Running), Field("actualURL", &S::ActualURL),
                         Field("error", &S::Error), Field("status", &S::Status),
                         Field("transport", &S::Transport),
                         Field("tokenAvailable", &S::TokenAvailable));
}

struct MCPConnectionDetails {
  std::string URL;
  std::string Token;
  std::string Transport = kMCPTransport;
};
constexpr auto JsonFields(const MCPConnectionDetails*) {
  using D = MCPConnectionDetails;
  return std::make_tuple(Field("url", &D::URL), Field("token", &D::Token),
                         Field("transport", &D::Transport));
}

// What the endpoint needs of the application.
struct mcpHTTPHooks {
  // The saved connections' file, empty while unknown ("mcp-http" then goes to the
  // configuration base directory).
  std::function<std::string()> profilesPath;
  // The desktop's candidate store, shared with the protocol library.
  std::function<Result<std::shared_ptr<mcp::CandidateStore>>()> store;
  // Shortened by tests; the service's stop deadline.
  std::chrono::milliseconds stopDeadline{2000};
};

// Serves the candidate-store operations from a shared store.
std::shared_ptr<mcp::CandidateStore> mcpStoreAdapter(std::shared_ptr<store::Store> s);

// One running endpoint: its listener and server, its serve thread and its stop token.
struct localMCPService;

class mcpHTTPDesktop {
 public:
  explicit mcpHTTPDesktop(mcpHTTPHooks hooks);
  // Shuts down if that has not happened, and waits for every serve thread.
  ~mcpHTTPDesktop();
  mcpHTTPDesktop(const mcpHTTPDesktop&) = delete;
  mcpHTTPDesktop& operator=(const mcpHTTPDesktop&) = delete;

  MCPSettingsState MCPSettings();
  // The state comes back with every error too.
  std::pair<MCPSettingsState, Status> UpdateMCPSettings(const MCPSettingsRequest& request);
  Result<MCPConnectionDetails> MCPConnectionInfo();
  void startupMCP();
  void shutdownMCP();

  // The private directory once loaded, else empty (tests).
  std::string path();

 private:
  void ensureMCPLoaded();  // under mu_
  MCPSettingsState stateLocked() const;
  MCPSettingsState state();
  // The apply's failure, also kept as the state's message.
  Status applyMCPLocked();
  Status failApply(const std::string& message);
  Status stopLocalMCP(const std::shared_ptr<localMCPService>& service);
  // The serve thread's body: serves, and reports an unexpected end.
  void serve(localMCPService* service);
  // Keeps an instance that is no longer current until its thread can be joined.
  void retireLocked(std::shared_ptr<localMCPService> service);
  void reapRetired();

  mcpHTTPHooks hooks_;
  std::mutex opMu_;
  mutable std::mutex mu_;
  bool loaded_ = false;
  bool closed_ = false;
  std::string path_;
  std::string loadError_;
  MCPSettingsRequest configured_;
  std::shared_ptr<localMCPService> service_;
  std::string status_ = "stopped";
  std::string errorMessage_;
  bool tokenAvailable_ = false;
  std::shared_ptr<mcp::Gate> requests_;
  std::shared_ptr<mcp::Gate> work_;
  std::vector<std::shared_ptr<localMCPService>> retired_;
};

}  // namespace tw::app
