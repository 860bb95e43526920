/*
 * Runs the app-owned MCP HTTP endpoint and keeps the state the settings panel reads. Settings are
 * loaded on first use, saved before they are applied, and each apply keeps, stops or replaces the
 * current localMCPService. opMu_ serialises whole operations (update, startup, shutdown) while mu_
 * guards the fields and is released around slow steps such as stopping a listener. A service that
 * is stopped or replaced moves to retired_ and is joined later by reapRetired or the destructor,
 * because its serve thread may outlive the stop deadline. The serve thread sets done under doneMu
 * as its last step; that flag is what waitDone and isDone observe.
 */
#include "app/mcp_http_desktop.h"

#include "app/mcp_http_files.h"
#include "app/mcp_http_server.h"
#include "mcp/tool_server.h"

namespace tw::app {

// closing is claimed once, either by stopLocalMCP or by the serve thread's failure path; done
// tells joiners that the serve thread has ended.
struct localMCPService {
  CancelSource token;  // the service token
  std::unique_ptr<mcpHTTPServer> server;
  std::string tokenText;
  std::string url;
  int64_t port = 0;
  std::atomic<bool> closing{false};
  std::thread thread;  // the serve task
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;

  // False when the deadline passes before the serve thread has set done.
  bool waitDone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(doneMu);
    return doneCv.wait_until(lock, deadline, [&] { return done; });
  }
  bool isDone() {
    std::lock_guard lock(doneMu);
    return done;
  }
  // Only joins a joinable thread, so joining a second time does nothing.
  void join() {
    if (thread.joinable()) thread.join();
  }
};

namespace {

// The values of the state's Status field.
const char kStopped[] = "stopped";
const char kStopping[] = "stopping";
const char kRunning[] = "running";
const char kError[] = "error";
const char kShutdown[] = "shutdown";

std::string ServiceURL(int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// Forwards every call to the shared store, whose shared_ptr keeps it alive as long as the adapter.
class SharedStore : public mcp::CandidateStore {
 public:
  explicit SharedStore(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  store::Result<store::Candidate> Stage(const CancelToken& token, std::string_view pkgJSON,
                                        std::string_view fixturesJSON) override {
    return s_->Stage(token, pkgJSON, fixturesJSON);
  }
  store::Result<store::Page> List(std::string_view cursor, int64_t limit) override {
    return s_->List(cursor, limit);
  }
  store::Result<store::Candidate> Inspect(std::string_view id) override { return s_->Inspect(id); }
  store::Result<std::string> ReadPackage(std::string_view packageHash) override {
    return s_->ReadPackage(packageHash);
  }

 private:
  std::shared_ptr<store::Store> s_;
};

}  // namespace

std::shared_ptr<mcp::CandidateStore> mcpStoreAdapter(std::shared_ptr<store::Store> s) {
  return std::make_shared<SharedStore>(std::move(s));
}

mcpHTTPDesktop::mcpHTTPDesktop(mcpHTTPHooks hooks) : hooks_(std::move(hooks)) {}

// loaded_ is checked first because shutdownMCP would otherwise load settings from disk only to
// close. Afterwards service_ is empty when a shutdown ran, and every remaining instance is joined,
// which may block until its serve thread ends.
mcpHTTPDesktop::~mcpHTTPDesktop() {
  bool loaded;
  {
    std::lock_guard lock(mu_);
    loaded = loaded_;
  }
  // Never loaded: no service was ever started.
  if (loaded) shutdownMCP();
  std::vector<std::shared_ptr<localMCPService>> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(retired_);
    if (service_) all.push_back(std::move(service_));
  }
  for (auto& s : all) s->join();
}

// Runs once, with mu_ held by the caller. The directory is the profiles file's parent:
// "/cfg/profiles.json" gives "/cfg/" + kMCPDirName, a bare "profiles.json" gives "./" +
// kMCPDirName, and "/profiles.json" (slash at 0, empty dir) gives "/" + kMCPDirName.
void mcpHTTPDesktop::ensureMCPLoaded() {
  if (loaded_) return;
  loaded_ = true;
  // Next to the saved connections when their place is known (this takes their lock: the
  // order is mu_, then the profiles lock).
  std::string profiles = hooks_.profilesPath ? hooks_.profilesPath() : std::string();
  if (!profiles.empty()) {
    size_t slash = profiles.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : profiles.substr(0, slash);
    path_ = (dir.empty() ? std::string() : dir) + "/" + kMCPDirName;
  } else {
    path_ = mcpConfigPath();
  }
  // Defaults are set before the load, so a failed load still leaves the endpoint disabled on the
  // default port.
  configured_ = MCPSettingsRequest{false, kDefaultMCPPort};
  status_ = kStopped;
  requests_ = std::make_shared<mcp::Gate>(kMCPRequestBudget);
  work_ = std::make_shared<mcp::Gate>(mcp::kGateSlots);
  mcpSettingsFile file;
  Status st = loadMCPConfig(path_, file);
  // A non-empty loadError_ keeps startupMCP from applying and makes UpdateMCPSettings reload
  // before saving.
  if (!st.ok()) {
    status_ = kError;
    errorMessage_ = "MCP settings unavailable: " + st.message();
    loadError_ = st.message();
    return;
  }
  configured_ = MCPSettingsRequest{file.enabled, file.port};
}

MCPSettingsState mcpHTTPDesktop::stateLocked() const {
  MCPSettingsState s;
  s.ConfiguredEnabled = configured_.Enabled;
  s.Port = configured_.Port;
  // Running turns false as soon as closing is set, even while the serve thread is still winding
  // down.
  s.Running = service_ && !service_->closing.load();
  if (s.Running) s.ActualURL = service_->url;
  s.Error = errorMessage_;
  s.Status = status_;
  s.TokenAvailable = tokenAvailable_;
  return s;
}

MCPSettingsState mcpHTTPDesktop::state() {
  std::lock_guard lock(mu_);
  return stateLocked();
}

std::string mcpHTTPDesktop::path() {
  std::lock_guard lock(mu_);
  return path_;
}

MCPSettingsState mcpHTTPDesktop::MCPSettings() {
  std::lock_guard lock(mu_);
  ensureMCPLoaded();
  return stateLocked();
}

std::pair<MCPSettingsState, Status> mcpHTTPDesktop::UpdateMCPSettings(
    const MCPSettingsRequest& request) {
  std::lock_guard op(opMu_);
  std::string dir;
  bool closed = false;
  bool reload = false;
  {
    std::lock_guard lock(mu_);
    ensureMCPLoaded();
    dir = path_;
    closed = closed_;
    reload = !loadError_.empty();
  }
  // Checked after loading, so a bad port saves nothing and returns the current state with the
  // error.
  if (request.Port < 1 || request.Port > 65535) return {state(), Error("MCP port must be1..65535")};
  if (closed) return {state(), Error("MCP service has shut down")};
  // A retried load that still fails refuses the update instead of overwriting the unreadable file;
  // success clears the error state.
  if (reload) {
    mcpSettingsFile file;
    if (!loadMCPConfig(dir, file).ok())
      return {state(), Error("MCP settings could not be loaded; repair the private settings "
                             "file before applying")};
    std::lock_guard lock(mu_);
    configured_ = MCPSettingsRequest{file.enabled, file.port};
    loadError_.clear();
    errorMessage_.clear();
    status_ = kStopped;
  }
  // A failed save leaves configured_ and the service unchanged; once saved, configured_ takes the
  // request even if the apply below fails.
  if (Status saved = persistMCPConfig(dir, request.Enabled, request.Port); !saved.ok())
    return {state(), Wrap("MCP settings could not be saved", saved.error())};
  {
    std::lock_guard lock(mu_);
    configured_ = request;
  }
  // Runs with opMu_ held and mu_ released; applyMCPLocked takes mu_ itself for each step.
  Status applied = applyMCPLocked();
  return {state(), applied};
}

Result<MCPConnectionDetails> mcpHTTPDesktop::MCPConnectionInfo() {
  std::lock_guard lock(mu_);
  ensureMCPLoaded();
  // Details are given only while a current service exists and is not closing.
  if (closed_ || !service_ || service_->closing.load())
    return Error("App-owned MCP HTTP service is not running");
  MCPConnectionDetails d;
  d.URL = ServiceURL(service_->port);
  d.Token = service_->tokenText;
  return d;
}

void mcpHTTPDesktop::startupMCP() {
  std::lock_guard op(opMu_);
  bool apply = false;
  {
    std::lock_guard lock(mu_);
    ensureMCPLoaded();
    apply = !closed_ && loadError_.empty() && configured_.Enabled;
  }
  // A failed apply is not returned; failApply has already kept it in the state for the panel.
  if (apply) (void)applyMCPLocked();
}

void mcpHTTPDesktop::shutdownMCP() {
  std::lock_guard op(opMu_);
  std::shared_ptr<localMCPService> detached;
  {
    std::lock_guard lock(mu_);
    ensureMCPLoaded();
    // closed_ makes shutdown one-time: later calls return here, and UpdateMCPSettings refuses
    // afterwards.
    if (closed_) return;
    closed_ = true;
    detached = std::move(service_);
    status_ = kShutdown;
  }
  if (!detached) return;
  Status st = stopLocalMCP(detached);
  std::lock_guard lock(mu_);
  if (!st.ok()) errorMessage_ = "MCP listener closed after shutdown deadline";
  // The stopped service is retired, not dropped, since its thread may not have been joined before
  // the deadline.
  retireLocked(std::move(detached));
}

Status mcpHTTPDesktop::failApply(const std::string& message) {
  std::lock_guard lock(mu_);
  status_ = kError;
  errorMessage_ = message;
  return Error(message);
}

Status mcpHTTPDesktop::applyMCPLocked() {
  // Joins instances whose threads have ended before a new one may be added to retired_.
  reapRetired();
  MCPSettingsRequest cfg;
  std::shared_ptr<localMCPService> current;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    cfg = configured_;
    current = service_;
    dir = path_;
  }
  if (!cfg.Enabled) {
    {
      std::lock_guard lock(mu_);
      status_ = kStopping;
    }
    Status st;
    if (current) st = stopLocalMCP(current);
    std::lock_guard lock(mu_);
    // service_ is reset only if it is still the instance stopped here.
    if (current && service_ == current) service_.reset();
    if (current) retireLocked(current);
    status_ = kStopped;
    errorMessage_.clear();
    if (!st.ok()) {
      status_ = kError;
      errorMessage_ = "MCP listener stopped after shutdown deadline";
      return Error(errorMessage_);
    }
    return {};
  }
  // Same port on a live service: nothing restarts, and the token is not reloaded.
  if (current && !current->closing.load() && current->port == cfg.Port) {
    std::lock_guard lock(mu_);
    status_ = kRunning;
    errorMessage_.clear();
    return {};
  }

  Result<std::string> token = loadMCPToken(dir);
  if (!token.ok()) return failApply("MCP credential unavailable: " + token.message());
  // Without a store hook the server gets a null store pointer rather than an error.
  Result<std::shared_ptr<mcp::CandidateStore>> store =
      hooks_.store
          ? hooks_.store()
          : Result<std::shared_ptr<mcp::CandidateStore>>(std::shared_ptr<mcp::CandidateStore>());
  if (!store.ok()) return failApply("MCP candidate store unavailable: " + store.message());
  // The new port is bound while the current listener still runs; a failure leaves it serving and
  // the message says where.
  auto listened = mcpHTTPServer::Listen(static_cast<uint16_t>(cfg.Port));
  if (!listened.ok()) {
    std::string message = "Cannot bind requested127.0.0.1:" + std::to_string(cfg.Port);
    if (current && !current->closing.load())
      message += "; previous listener remains at " + current->url;
    return failApply(message);
  }

  auto next = std::make_shared<localMCPService>();
  next->token = WithCancel(CancelToken::Background());
  next->server = std::move(*listened);
  next->tokenText = *token;
  next->port = cfg.Port;
  next->url = ServiceURL(cfg.Port);

  if (current) {
    {
      std::lock_guard lock(mu_);
      status_ = kStopping;
    }
    // If the old listener misses its deadline, the prepared replacement is cancelled and dropped,
    // the old one is retired, and no endpoint runs.
    Status st = stopLocalMCP(current);
    if (!st.ok()) {
      next->token.cancel();
      next->server.reset();
      std::lock_guard lock(mu_);
      if (service_ == current) service_.reset();
      retireLocked(current);
      status_ = kError;
      errorMessage_ =
          "Old MCP listener exceeded shutdown deadline; no replacement started. Apply again to "
          "retry.";
      return Error(errorMessage_);
    }
  }

  mcpHTTPConfig config;
  config.token = next->tokenText;
  config.service = next->token.token;
  std::shared_ptr<mcp::Gate> work;
  {
    std::lock_guard lock(mu_);
    // The request and work gates outlive each service, so their budgets are shared across
    // restarts.
    config.budget = requests_;
    work = work_;
  }
  config.mcp = mcp::NewHTTPServer(*store, next->token.token, work);
  {
    std::lock_guard lock(mu_);
    if (current) {
      if (service_ == current) service_.reset();
      retireLocked(current);
    }
    // Published before the thread starts, so the state already shows running.
    service_ = next;
    tokenAvailable_ = true;
    status_ = kRunning;
    errorMessage_.clear();
  }
  // The instance is kept alive by service_ or retired_ until its thread is joined, so the raw
  // pointer stays valid for the thread.
  localMCPService* raw = next.get();
  next->thread = std::thread([this, raw, config = std::move(config)]() mutable {
    Status st = raw->server->Serve(std::move(config));
    // exchange decides who owns the ending: if stopLocalMCP already set closing, the error is
    // expected and ignored; otherwise the thread cancels, closes and retires itself if still
    // current.
    if (!st.ok() && !raw->closing.exchange(true)) {
      raw->token.cancel();
      raw->server->Close();
      std::lock_guard lock(mu_);
      if (service_.get() == raw) {
        retireLocked(std::move(service_));
        status_ = kError;
        errorMessage_ = "MCP listener stopped unexpectedly";
      }
    }
    // done is set last, after any use of mu_, so a joiner that sees it waits only for the thread's
    // return.
    std::lock_guard lock(raw->doneMu);
    raw->done = true;
    raw->doneCv.notify_all();
  });
  return {};
}

// closing is set first so the state stops showing running and the serve thread stays silent.
// Shutdown and waitDone share one deadline; the thread is joined only when done, and otherwise the
// retired list joins it later. A failed graceful shutdown is reported before a missed wait.
Status mcpHTTPDesktop::stopLocalMCP(const std::shared_ptr<localMCPService>& s) {
  s->closing.store(true);
  s->token.cancel();
  auto deadline = std::chrono::steady_clock::now() + hooks_.stopDeadline;
  Status graceful = s->server->Shutdown(deadline);
  s->server->Close();
  bool done = s->waitDone(deadline);
  if (done) s->join();
  if (!graceful.ok()) return graceful;
  if (!done) return Error("context deadline exceeded");
  return {};
}

void mcpHTTPDesktop::retireLocked(std::shared_ptr<localMCPService> service) {
  // A null pointer is ignored.
  if (service) retired_.push_back(std::move(service));
}

// Instances whose serve thread has ended are joined and dropped (their servers wait for
// their last handlers, which the service token has cancelled).
void mcpHTTPDesktop::reapRetired() {
  std::vector<std::shared_ptr<localMCPService>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->isDone()) {
        finished.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joins run after mu_ is released, each on a thread already marked done.
  for (auto& s : finished) s->join();
}

}  // namespace tw::app
