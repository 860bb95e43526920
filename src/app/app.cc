/*
 * Answers named front-end methods through a static table that maps each name to an expected
 * argument count and a handler. Bind turns a typed lambda into such a handler by decoding the
 * positional JSON arguments in order before calling it. The Value, Done and Fail helpers turn
 * results into a CallResult holding JSON text or an error message. The constructor builds the BLE
 * manager, the session manager, the saved connections, the protocol workflow and the MCP endpoint,
 * and gives the last two hooks that call back into this App. Startup and Shutdown bring these up
 * and down in a fixed order, and a locked locale chooses the native dialog texts.
 */
#include "app/app.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <utility>

#include "app/mcp_http_desktop.h"
#include "app/profiles.h"
#include "app/protocol_desktop.h"
#include "base/json_fields.h"
#include "core/ble_manager.h"
#include "core/ble_system.h"
#include "core/demo_api.h"
#include "core/manager.h"

namespace tw::app {
namespace {

using Args = boost::json::array;
using Handler = std::function<CallResult(App&, const Args&)>;

// argc is the exact number of arguments Call requires; SIZE_MAX turns that check off.
struct Method {
  size_t argc;
  Handler call;
};

// A failure carries the JSON text "null" as its value, together with the message.
CallResult Fail(const std::string& text) { return CallResult{false, "null", text}; }
CallResult Done(const Status& st) { return st.ok() ? CallResult{} : Fail(st.message()); }
// Overload resolution picks the more specialised Result and store::Result versions over this one.
// Those unwrap the value, or turn an error into Fail.
template <class T>
CallResult Value(const T& v) {
  return CallResult{true, ToJson(v), {}};
}
template <class T>
CallResult Value(const Result<T>& r) {
  return r.ok() ? Value(*r) : Fail(r.message());
}
template <class T>
CallResult Value(const store::Result<T>& r) {
  return r.ok() ? Value(*r) : Fail(r.message());
}

// Decodes positional argument i into out; the error names the argument.
template <class T>
Status Arg(const Args& args, size_t i, T& out) {
  // Positions are reported counting from one: index 1 failing gives "argument 2: " followed by the
  // decoder's message.
  Status st = ReadJson(args[i], out);
  if (!st.ok()) return Error("argument " + std::to_string(i + 1) + ": " + st.message());
  return {};
}

// Builds a handler from a function of decoded arguments.
template <class... A, class F>
Method Bind(F f) {
  // The tuple is default-constructed, so every bound type needs a default constructor. The comma
  // fold decodes left to right, so the i-th JSON element fills the i-th type. After the first
  // failure the remaining elements are skipped, and the call fails without running f.
  return Method{
      sizeof...(A), [f](App& app, const Args& args) -> CallResult {
        std::tuple<A...> vals;
        Status st;
        size_t i = 0;
        std::apply([&](auto&... v) { ((st.ok() ? (void)(st = Arg(args, i++, v)) : (void)0), ...); },
                   vals);
        if (!st.ok()) return Fail(st.message());
        return std::apply([&](auto&... v) { return f(app, v...); }, vals);
      }};
}

// A function-local static keeps the error alive for the whole program, which the by-reference
// capture in Retired relies on.
const Error& ModelRetired() {
  static const Error e("built-in model RPC retired; use external Agent/MCP protocol packages");
  return e;
}
const Error& ZolvaRetired() {
  static const Error e(
      "dedicated ZOLVA RPC retired; review and explicitly enable a passive protocol package");
  return e;
}

// Retired methods ignore whatever arguments they are given.
Method Retired(const Error& e) {
  return Method{SIZE_MAX, [&e](App&, const Args&) { return Fail(e.message()); }};
}

const std::map<std::string, Method, std::less<>>& Table() {
  using core::Config;
  using core::Job;
  using core::LogCursor;
  using core::LogSelection;
  using core::ProtocolCommandRequest;
  using core::SendRequest;
  using std::string;
  // Built once, on first use; std::less<> lets Call and Methods look names up by string_view
  // without building a string.
  static const std::map<std::string, Method, std::less<>> table = {
      // Snapshots are written as JSON straight from the log: no record strings in between.
      {"Snapshot", Bind<>([](App& a) {
         // Snapshot is SnapshotAfter with an empty map of positions.
         return CallResult{true, a.manager().SnapshotAfterJson({}), {}};
       })},
      {"SnapshotAfter", Bind<std::map<string, uint64_t>>([](App& a, const auto& m) {
         return CallResult{true, a.manager().SnapshotAfterJson(m), {}};
       })},
      {"SnapshotSince", Bind<std::map<string, LogCursor>>([](App& a, const auto& m) {
         return CallResult{true, a.manager().SnapshotSinceJson(m), {}};
       })},
      {"CreateSession", Bind<Config>([](App& a, const Config& c) {
         auto id = a.manager().CreateSession(c);
         // Create and update save the connections only on success. Remove and Connect save them
         // whatever the outcome.
         if (id.ok()) a.persistProfiles();
         return Value(id);
       })},
      {"UpdateSession", Bind<string, Config>([](App& a, const string& id, const Config& c) {
         Status st = a.manager().UpdateSession(id, c);
         if (st.ok()) a.persistProfiles();
         return Done(st);
       })},
      {"RemoveSession", Bind<string>([](App& a, const string& id) {
         Status st = a.manager().Remove(id);
         a.persistProfiles();
         return Done(st);
       })},
      {"Connect", Bind<string>([](App& a, const string& id) {
         Status st = a.manager().Connect(id);
         a.persistProfiles();
         return Done(st);
       })},
      {"Disconnect",
       Bind<string>([](App& a, const string& id) { return Done(a.manager().Disconnect(id)); })},
      {"Ports", Bind<>([](App& a) { return Value(a.manager().Ports()); })},
      {"Clear", Bind<string>([](App& a, const string& id) { return Done(a.manager().Clear(id)); })},
      {"ResetCounters",
       Bind<string>([](App& a, const string& id) { return Done(a.manager().ResetCounters(id)); })},
      {"DeleteLogRecords", Bind<LogSelection>([](App& a, const LogSelection& sel) {
         return Value(a.manager().DeleteLogRecords(sel));
       })},
      {"Send", Bind<string, SendRequest>([](App& a, const string& id, const SendRequest& r) {
         return Done(a.manager().Send(id, r));
       })},
      {"StartJob", Bind<string, Job>([](App& a, const string& id, const Job& j) {
         return Done(a.manager().StartJob(id, j));
       })},
      {"StopJob",
       Bind<string>([](App& a, const string& id) { return Done(a.manager().StopJob(id)); })},
      {"ProtocolState", Bind<string>([](App& a, const string& id) {
         return Value(a.protocol().ProtocolState(id));
       })},
      {"ProtocolCandidates", Bind<string, int64_t>([](App& a, const string& cursor, int64_t n) {
         return Value(a.protocol().ProtocolCandidates(cursor, n));
       })},
      {"DeletedProtocolCandidates",
       Bind<string, int64_t>([](App& a, const string& cursor, int64_t n) {
         return Value(a.protocol().DeletedProtocolCandidates(cursor, n));
       })},
      {"InspectProtocolCandidate", Bind<string>([](App& a, const string& id) {
         return Value(a.protocol().InspectProtocolCandidate(id));
       })},
      {"InspectDeletedProtocolCandidate", Bind<string>([](App& a, const string& id) {
         return Value(a.protocol().InspectDeletedProtocolCandidate(id));
       })},
      {"RevalidateProtocolCandidate", Bind<string>([](App& a, const string& id) {
         return Value(a.protocol().RevalidateProtocolCandidate(id));
       })},
      {"ImportProtocolCandidate",
       Bind<string, string>([](App& a, const string& pkg, const string& fixtures) {
         return Value(a.protocol().ImportProtocolCandidate(pkg, fixtures));
       })},
      {"DeleteProtocolCandidate",
       Bind<string, string>([](App& a, const string& id, const string& hash) {
         return Value(a.protocol().DeleteProtocolCandidate(id, hash));
       })},
      {"RestoreProtocolCandidate",
       Bind<string, string>([](App& a, const string& id, const string& hash) {
         return Value(a.protocol().RestoreProtocolCandidate(id, hash));
       })},
      {"EnableProtocol",
       Bind<string, string, uint64_t, string>([](App& a, const string& id, const string& candidate,
                                                 uint64_t generation, const string& hash) {
         return Value(a.protocol().EnableProtocol(id, candidate, generation, hash));
       })},
      {"DisableProtocol", Bind<string, uint64_t>([](App& a, const string& id, uint64_t generation) {
         return Value(a.protocol().DisableProtocol(id, generation));
       })},
      {"ResetProtocol", Bind<string, uint64_t>([](App& a, const string& id, uint64_t generation) {
         return Value(a.protocol().ResetProtocol(id, generation));
       })},
      {"ProtocolPreference", Bind<string>([](App& a, const string& id) {
         return Value(a.protocol().GetProtocolPreference(id));
       })},
      {"SetProtocolPreference",
       Bind<string, string, string>(
           [](App& a, const string& id, const string& candidate, const string& hash) {
             return Value(a.protocol().SetProtocolPreference(id, candidate, hash));
           })},
      {"DetachLegacyProtocol",
       Bind<string>([](App& a, const string& id) { return Done(a.DetachLegacyProtocol(id)); })},
      {"UnbindZolva",
       Bind<string>([](App& a, const string& id) { return Done(a.DetachLegacyProtocol(id)); })},
      {"StopZolvaPlan",
       Bind<string>([](App& a, const string& id) { return Done(a.manager().StopZolvaPlan(id)); })},
      {"ClearProtocolHistory",
       Bind<string, uint64_t, string>(
           [](App& a, const string& id, uint64_t generation, const string& instanceID) {
             return Value(a.manager().ClearProtocolHistory(id, generation, instanceID));
           })},
      {"PreviewProtocolEncode",
       Bind<string, string, int64_t, std::map<string, int64_t>, string, uint64_t>(
           [](App& a, const string& id, const string& command, int64_t sequence,
              const std::map<string, int64_t>& args, const string& hash, uint64_t generation) {
             return Value(
                 a.manager().PreviewProtocolEncode(id, command, sequence, args, hash, generation));
           })},
      {"PreviewProtocolCommand", Bind<ProtocolCommandRequest>([](App& a, const auto& r) {
         return Value(a.manager().PreviewProtocolCommand(r));
       })},
      {"PrepareProtocolCommand", Bind<ProtocolCommandRequest>([](App& a, const auto& r) {
         return Value(a.manager().PrepareProtocolCommand(r));
       })},
      {"SendProtocolCommand", Bind<ProtocolCommandRequest>([](App& a, const auto& r) {
         return Value(a.manager().SendProtocolCommand(r));
       })},
      {"StartProtocolLoop", Bind<ProtocolCommandRequest, int64_t, int64_t>(
                                [](App& a, const auto& r, int64_t interval, int64_t count) {
                                  return Value(a.manager().StartProtocolLoop(r, interval, count));
                                })},
      {"StopProtocolLoop", Bind<string, string>([](App& a, const string& id, const string& job) {
         return Value(a.manager().StopProtocolLoop(id, job));
       })},
      {"ProtocolLoopState", Bind<string>([](App& a, const string& id) {
         return Value(a.manager().ProtocolLoopState(id));
       })},
      {"ScanBLE",
       Bind<int64_t>([](App& a, int64_t seconds) { return Value(a.ble().ScanBLE(seconds)); })},
      {"DiscoverBLE", Bind<string>([](App& a, const string& address) {
         return Value(a.ble().DiscoverBLE(address));
       })},
      {"DemoProfiles", Bind<>([](App&) { return Value(core::Demos::DemoProfiles()); })},
      {"CreateDemo", Bind<string>([](App& a, const string& profile) {
         // Each demo method builds a fresh Demos over the manager; no Demos state outlives the
         // call.
         auto id = core::Demos(a.manager()).CreateDemo(profile);
         if (id.ok()) a.persistProfiles();
         return Value(id);
       })},
      {"DemoState", Bind<string>([](App& a, const string& id) {
         return Value(core::Demos(a.manager()).DemoState(id));
       })},
      {"SendDemo", Bind<string, string>([](App& a, const string& id, const string& command) {
         return Done(core::Demos(a.manager()).SendDemo(id, command));
       })},
      {"StartDemo",
       Bind<string, int64_t, int64_t>([](App& a, const string& id, int64_t interval, int64_t n) {
         return Done(core::Demos(a.manager()).StartDemo(id, interval, n));
       })},
      {"ConfigureDemo",
       Bind<string, core::DemoFault>([](App& a, const string& id, const core::DemoFault& fault) {
         return Done(core::Demos(a.manager()).ConfigureDemo(id, fault));
       })},
      {"SaveLog", Bind<string>([](App& a, const string& id) { return Value(a.SaveLog(id)); })},
      {"SaveSelectedLog", Bind<LogSelection>([](App& a, const LogSelection& sel) {
         return Value(a.SaveSelectedLog(sel));
       })},
      {"ImportSequence", Bind<>([](App& a) { return Value(a.ImportSequence()); })},
      {"ImportSequenceText",
       Bind<string>([](App& a, const string& text) { return Value(a.ImportSequenceText(text)); })},
      {"ExportSequence", Bind<std::vector<SendRequest>>([](App& a, const auto& list) {
         return Value(a.ExportSequence(list));
       })},
      {"ConnectionStorageError", Bind<>([](App& a) { return Value(a.ConnectionStorageError()); })},
      {"MCPSettings", Bind<>([](App& a) { return Value(a.mcpHTTP().MCPSettings()); })},
      {"UpdateMCPSettings", Bind<MCPSettingsRequest>([](App& a, const MCPSettingsRequest& r) {
         // UpdateMCPSettings returns the state together with a status; the state is sent only when
         // the status is ok.
         auto [state, st] = a.mcpHTTP().UpdateMCPSettings(r);
         return st.ok() ? Value(state) : Fail(st.message());
       })},
      {"MCPConnectionInfo", Bind<>([](App& a) { return Value(a.mcpHTTP().MCPConnectionInfo()); })},
      {"SetLocale", Bind<string>([](App& a, const string& code) {
         a.SetLocale(code);
         return CallResult{};
       })},
      {"CancelAI", Bind<string>([](App&, const string&) { return CallResult{}; })},
      {"ZolvaReference", Bind<>([](App&) {
         return Value(string("Retired: use protocol package development contract via MCP."));
       })},
      {"AIModels", Retired(ModelRetired())},
      {"AskAI", Retired(ModelRetired())},
      {"ValidateAIDraft", Retired(ModelRetired())},
      {"ApplyAIDraft", Retired(ModelRetired())},
      {"AskZolvaAI", Retired(ModelRetired())},
      {"BindZolva", Retired(ZolvaRetired())},
      {"ZolvaState", Retired(ZolvaRetired())},
      {"StartZolvaPlan", Retired(ZolvaRetired())},
      {"ValidateZolvaPlan", Retired(ZolvaRetired())},
  };
  return table;
}

// One text per supported locale, in the same order as the locales SetLocale accepts.
struct NativeTexts {
  const char* en;
  const char* zhCN;
  const char* zhTW;
  const char* ja;
};

const std::map<std::string, NativeTexts, std::less<>>& NativeTable() {
  static const std::map<std::string, NativeTexts, std::less<>> t = {
      {"saveLog",
       {"Save session log (retained buffer)", "保存会话日志（当前保留缓存）",
        "儲存工作階段記錄（目前保留緩衝區）", "セッションログを保存（保持中のバッファー）"}},
      {"logFiles", {"Log files", "日志文件", "記錄檔案", "ログファイル"}},
      {"importSequence",
       {"Import instruction sequence", "导入指令序列", "匯入指令序列",
        "コマンドシーケンスを読み込む"}},
      {"exportSequence",
       {"Export instruction sequence", "导出指令序列", "匯出指令序列",
        "コマンドシーケンスを書き出す"}},
      {"jsonSequence", {"JSON sequence", "JSON 指令序列", "JSON 指令序列", "JSON シーケンス"}},
  };
  return t;
}

}  // namespace

// Members are built in declaration order: the BLE manager is handed to the default transports, and
// the saved connections take the session manager. The hooks capture this. They are owned by
// protocol_ and mcpHTTP_, which are destroyed before the members they call into.
App::App()
    : ble_(core::BLEManager::Create(core::NewSystemCentral())),
      manager_(std::make_unique<core::Manager>(core::DefaultTransports(ble_))),
      profiles_(std::make_unique<Profiles>(*manager_)) {
  ProtocolDesktopHooks hooks;
  // The saved-connections location must resolve first; its error is passed on as is, and its value
  // is then ignored in favour of ConfigBaseDir.
  hooks.baseDir = []() -> Result<std::string> {
    Result<std::string> where = profilesLocation();
    if (!where.ok()) return where.error();
    return ConfigBaseDir();
  };
  hooks.persistProfiles = [this] { persistProfiles(); };
  hooks.preferencePersistence = [this] {
    ProfilePersistence p;
    p.persisted = profiles_->Persisted(&p.message);
    return p;
  };
  protocol_ = std::make_unique<protocolDesktop>(*manager_, std::move(hooks));
  mcpHTTPHooks mcp;
  mcp.profilesPath = [this] { return profilesPath(); };
  // The store's own error type is turned into an Error carrying the same message, and a store that
  // opens is wrapped for the MCP tools.
  mcp.store = [this]() -> Result<std::shared_ptr<mcp::CandidateStore>> {
    auto opened = protocolStore();
    if (!opened.ok()) return Error(opened.message());
    return mcpStoreAdapter(*opened);
  };
  mcpHTTP_ = std::make_unique<mcpHTTPDesktop>(std::move(mcp));
}

App::~App() = default;

std::unique_ptr<App> NewApp() { return std::unique_ptr<App>(new App()); }

// The dialogs are stored before the saved connections load, and the MCP endpoint starts last.
void App::Startup(Dialogs* dialogs) {
  ctx_.store(dialogs);
  loadProfiles();
  // The in-app MCP endpoint starts here, after the saved connections.
  mcpHTTP_->startupMCP();
}

// The endpoint stops before the manager shuts down, and the candidate store closes last, as its
// header comment requires.
void App::Shutdown() {
  mcpHTTP_->shutdownMCP();
  manager_->Shutdown();
  closeProtocolStore();
}

store::Result<std::shared_ptr<store::Store>> App::protocolStore() {
  return protocol_->protocolStore();
}

void App::closeProtocolStore() { protocol_->closeProtocolStore(); }

Status App::DetachLegacyProtocol(const std::string& id) {
  Status st = manager_->UnbindZolva(id);
  // A failed save is reported through the saved-connections state, not here.
  if (st.ok()) persistProfiles();
  return st;
}

void App::loadProfiles() { profiles_->load(); }

void App::persistProfiles() { profiles_->persist(); }

std::string App::ConnectionStorageError() const { return profiles_->StorageError(); }

std::string App::profilesPath() const { return profiles_->Path(); }

void App::SetLocale(const std::string& code) {
  std::unique_lock<std::shared_mutex> lk(localeMu_);
  // Any unsupported code is stored as "en"; for example, "fr" or "" both become "en".
  locale_ = (code == "en" || code == "zh-CN" || code == "zh-TW" || code == "ja") ? code : "en";
}

// The locale is copied under a shared lock and the lock is released before the table lookup. A key
// with no entry comes back unchanged: "logFiles" with locale "ja" gives its Japanese text, while
// an unknown "foo" gives "foo".
std::string App::nativeText(std::string_view key) const {
  std::string locale;
  {
    std::shared_lock<std::shared_mutex> lk(localeMu_);
    locale = locale_;
  }
  auto it = NativeTable().find(key);
  if (it == NativeTable().end()) return std::string(key);
  const NativeTexts& t = it->second;
  const char* s = t.en;
  if (locale == "zh-CN")
    s = t.zhCN;
  else if (locale == "zh-TW")
    s = t.zhTW;
  else if (locale == "ja")
    s = t.ja;
  return s;
}

// The names come out in the map's sorted order, including the retired ones.
std::vector<std::string> App::Methods() const {
  std::vector<std::string> names;
  for (const auto& [name, m] : Table()) names.push_back(name);
  return names;
}

// The arity check runs before any decoding: "Send" with one argument fails with "Send: expected 2
// argument(s), got 1". Exceptions thrown by a handler become failures prefixed with the method
// name.
CallResult App::Call(std::string_view method, const boost::json::array& args) {
  auto it = Table().find(method);
  if (it == Table().end()) return Fail("unknown method " + std::string(method));
  const Method& m = it->second;
  if (m.argc != SIZE_MAX && args.size() != m.argc)
    return Fail(std::string(method) + ": expected " + std::to_string(m.argc) +
                " argument(s), got " + std::to_string(args.size()));
  try {
    return m.call(*this, args);
  } catch (const std::exception& e) {
    return Fail(std::string(method) + ": " + e.what());
  }
}

// Empty variables count as unset. An override is returned as given, with no name appended. With
// HOME=/home/u and no XDG_CONFIG_HOME, the base is /home/u/.config; with neither variable set, the
// base is the relative ".config".
std::string ConfigBaseDir() {
  const char* dir = std::getenv("BRELMONT_CONFIG_DIR");
  if (dir && *dir) return dir;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = ".config";
  }
  return base + "/brelmont";
}

}  // namespace tw::app
