// The desktop's MCP endpoint life cycle: settings and credentials on disk, applying a port
// (the new listener bound before the old one stops), failures that keep the previous endpoint,
// an unexpected end of serving, and the final shut-down.
#include "app/mcp_http_desktop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "http_client.h"

namespace tw::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tw::testing::ParseReply;
using tw::testing::RawConn;

// The JSON-RPC initialize call sent as the body of every Probe. A server that accepts both it and
// the bearer token answers 200, and the tests compare against that status.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// A listening socket on a port the system picked; -1 when that failed.
struct Listener {
  // The zeroed sin_port binds port 0, so the system picks a free port and getsockname reads back
  // which one.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any step fails, the constructor returns early with port still 0, which is why the
    // taken-port test checks ASSERT_GT first.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    // sin_port is in network byte order; ntohs turns it into the plain port number.
    port = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  int64_t port = 0;
};

// The temporary Listener closes when the expression ends, so the port comes back free but not
// reserved until the code under test binds it.
int64_t FreePort() { return Listener().port; }

// The status of an initialize request with the token on the port; 0 when nothing answers.
int Probe(int64_t port, const std::string& token) {
  RawConn c(static_cast<uint16_t>(port));
  // A refused connect means nothing listens on the port, which the tests read as 0.
  if (!c.connected()) return 0;
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Connection: close lets ReadAll collect the whole reply by waiting for the server to close,
  // with no need to parse framing.
  c.Send("POST /mcp HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kInit.size()) +
         "\r\nConnection: close\r\n\r\n" + kInit);
  // ParseReply gives status 0 for an empty or non-HTTP reply, so a connection that is accepted but
  // not answered within 5 seconds also counts as 0.
  return ParseReply(c.ReadAll(5s)).status;
}

// Each test gets its own temporary root, and the MCP directory under it starts absent so tests can
// see when the code creates it.
class MCPDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcp-desktop-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and root_ copies the name before tmpl goes out
    // of scope.
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/mcp-http";
  }
  void TearDown() override { fs::remove_all(root_); }

  // The hooks point the profile path into the temporary root. The store hook fails with
  // storeError_ while it is set and otherwise yields an empty shared_ptr. The deadline becomes
  // stopDeadline, which the deadline test shortens to 300ms.
  std::unique_ptr<mcpHTTPDesktop> Make(std::chrono::milliseconds deadline = 2000ms) {
    mcpHTTPHooks hooks;
    hooks.profilesPath = [this] { return root_ + "/connections.json"; };
    hooks.store = [this]() -> Result<std::shared_ptr<mcp::CandidateStore>> {
      if (!storeError_.empty()) return Error(storeError_);
      return std::shared_ptr<mcp::CandidateStore>();
    };
    hooks.stopDeadline = deadline;
    return std::make_unique<mcpHTTPDesktop>(std::move(hooks));
  }

  // The directory and file get the 0700 and 0600 modes afterwards, because ofstream creates them
  // with umask-dependent modes. A file written here can then be refused only for its contents.
  void Write(const std::string& name, const std::string& bytes) {
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
    chmod((dir_ + "/" + name).c_str(), 0600);
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    // A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An empty storeError_ makes the store hook succeed.
  std::string root_, dir_, storeError_;
};

TEST_F(MCPDesktopTest, DefaultsAndRefusedPort) {
  auto d = Make();
  MCPSettingsState s = d->MCPSettings();
  EXPECT_EQ(ToJson(s),
            R"({"configuredEnabled":false,"port":8765,"running":false,"actualURL":"","error":"",)"
            R"("status":"stopped","transport":"streamable-http","tokenAvailable":false})");
  EXPECT_EQ(d->path(), dir_);
  EXPECT_EQ(d->MCPConnectionInfo().message(), "App-owned MCP HTTP service is not running");
  // 0, -1 and 65536 fall just outside the accepted 1..65535.
  for (int64_t port : {0, -1, 65536}) {
    auto [state, st] = d->UpdateMCPSettings({true, port});
    EXPECT_EQ(st.message(), "MCP port must be1..65535");
    EXPECT_EQ(state.Status, "stopped");
  }
  // Neither reading the defaults nor a refused update creates the private directory.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(MCPDesktopTest, EnableChangePortAndDisable) {
  auto d = Make();
  int64_t first = FreePort();
  auto [s, st] = d->UpdateMCPSettings({true, first});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.Status, "running");
  EXPECT_TRUE(s.TokenAvailable);
  EXPECT_EQ(s.ActualURL, "http://127.0.0.1:" + std::to_string(first) + "/mcp");
  // Applying writes settings.json in a fixed form: version, enabled, port, then a newline.
  EXPECT_EQ(Read("settings.json"),
            "{\"version\":1,\"enabled\":true,\"port\":" + std::to_string(first) + "}\n");
  Result<MCPConnectionDetails> info = d->MCPConnectionInfo();
  ASSERT_TRUE(info.ok());
  // The token in the connection details matches bearer.token byte for byte, so that file holds no
  // trailing newline.
  EXPECT_EQ(ToJson(*info), "{\"url\":\"" + s.ActualURL + "\",\"token\":\"" + Read("bearer.token") +
                               "\",\"transport\":\"streamable-http\"}");
  EXPECT_EQ(Probe(first, info->Token), 200);
  EXPECT_EQ(Probe(first, "wrong"), 401);

  // Applying the same settings again keeps the running instance.
  EXPECT_TRUE(d->UpdateMCPSettings({true, first}).second.ok());
  EXPECT_EQ(Probe(first, info->Token), 200);

  // A taken port: the old endpoint stays and says so.
  Listener taken;
  // taken stays bound until the test ends, so the update below cannot bind its port.
  ASSERT_GT(taken.port, 0);
  auto [busy, bindError] = d->UpdateMCPSettings({true, taken.port});
  // On a failed bind, the state reports the requested port and the error, but it stays Running at
  // the old URL.
  EXPECT_EQ(bindError.message(), "Cannot bind requested127.0.0.1:" + std::to_string(taken.port) +
                                     "; previous listener remains at " + s.ActualURL);
  EXPECT_EQ(busy.Status, "error");
  EXPECT_EQ(busy.Error, bindError.message());
  EXPECT_TRUE(busy.Running);
  EXPECT_EQ(busy.ActualURL, s.ActualURL);
  EXPECT_EQ(busy.Port, taken.port);
  EXPECT_EQ(Probe(first, info->Token), 200);

  // A free port: the new endpoint takes over, the old port is closed.
  int64_t second = FreePort();
  auto [moved, ok] = d->UpdateMCPSettings({true, second});
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(moved.Status, "running");
  EXPECT_EQ(moved.Error, "");
  EXPECT_EQ(Probe(second, info->Token), 200);
  // After the switch, nothing listens on the first port.
  EXPECT_EQ(Probe(first, info->Token), 0);

  auto [off, offError] = d->UpdateMCPSettings({false, second});
  EXPECT_TRUE(offError.ok());
  EXPECT_EQ(off.Status, "stopped");
  EXPECT_FALSE(off.Running);
  EXPECT_EQ(off.ActualURL, "");
  // Disabling stops serving but keeps the token file, so TokenAvailable stays true.
  EXPECT_TRUE(off.TokenAvailable);
  EXPECT_EQ(Probe(second, info->Token), 0);
  EXPECT_EQ(d->MCPConnectionInfo().message(), "App-owned MCP HTTP service is not running");
}

// A second object reads the settings and token the first one saved, but serves only after
// startupMCP.
TEST_F(MCPDesktopTest, RestartKeepsTheTokenAndStartsWhenEnabled) {
  int64_t port = FreePort();
  std::string token;
  {
    auto d = Make();
    ASSERT_TRUE(d->UpdateMCPSettings({true, port}).second.ok());
    token = d->MCPConnectionInfo()->Token;
    d->shutdownMCP();
    EXPECT_EQ(d->MCPSettings().Status, "shutdown");
  }
  auto d = Make();
  EXPECT_FALSE(d->MCPSettings().Running);  // nothing starts before start-up
  d->startupMCP();
  Result<MCPConnectionDetails> info = d->MCPConnectionInfo();
  ASSERT_TRUE(info.ok()) << info.message();
  // The token is read back from bearer.token rather than made anew.
  EXPECT_EQ(info->Token, token);
  EXPECT_EQ(Probe(port, token), 200);
}

TEST_F(MCPDesktopTest, ShutDownIsFinal) {
  auto d = Make();
  int64_t port = FreePort();
  ASSERT_TRUE(d->UpdateMCPSettings({true, port}).second.ok());
  std::string token = d->MCPConnectionInfo()->Token;
  d->shutdownMCP();
  MCPSettingsState s = d->MCPSettings();
  EXPECT_EQ(s.Status, "shutdown");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(Probe(port, token), 0);
  EXPECT_EQ(d->UpdateMCPSettings({true, port}).second.message(), "MCP service has shut down");
  EXPECT_EQ(d->MCPConnectionInfo().message(), "App-owned MCP HTTP service is not running");
  // After shutdownMCP, startupMCP does nothing: the status stays "shutdown" and the port stays
  // closed.
  d->startupMCP();
  EXPECT_EQ(d->MCPSettings().Status, "shutdown");
  EXPECT_EQ(Probe(port, token), 0);
}

TEST_F(MCPDesktopTest, DamagedSettingsBlockApplyingUntilRepaired) {
  // The extra key "x" alone makes this file invalid.
  Write("settings.json", "{\"version\":1,\"enabled\":true,\"port\":1,\"x\":0}");
  auto d = Make();
  d->startupMCP();
  MCPSettingsState s = d->MCPSettings();
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "MCP settings unavailable: invalid MCP settings JSON");
  EXPECT_FALSE(s.Running);
  int64_t port = FreePort();
  EXPECT_EQ(d->UpdateMCPSettings({true, port}).second.message(),
            "MCP settings could not be loaded; repair the private settings file before applying");
  // A refused update leaves the damaged bytes exactly as they were.
  EXPECT_EQ(Read("settings.json"), "{\"version\":1,\"enabled\":true,\"port\":1,\"x\":0}");
  // The values in the repaired file are overridden by the update, which applies the enabled flag
  // and port it is given.
  Write("settings.json", "{\"version\":1,\"enabled\":false,\"port\":9}\n");
  auto [fixed, st] = d->UpdateMCPSettings({true, port});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(fixed.Status, "running");
  EXPECT_EQ(fixed.Error, "");
}

TEST_F(MCPDesktopTest, CredentialAndStoreFailuresKeepServiceOff) {
  auto d = Make();
  int64_t port = FreePort();
  // A newline after the 43 characters is enough to make a token file invalid, as the files test
  // shows.
  Write("bearer.token", std::string(43, 'A') + "\n");
  auto [s, st] = d->UpdateMCPSettings({true, port});
  EXPECT_EQ(st.message(),
            "MCP credential unavailable: invalid MCP credential file; refusing to replace it");
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, st.message());
  EXPECT_FALSE(s.TokenAvailable);
  EXPECT_EQ(Read("bearer.token"), std::string(43, 'A') + "\n");
  // The settings were saved before applying.
  EXPECT_EQ(Read("settings.json"),
            "{\"version\":1,\"enabled\":true,\"port\":" + std::to_string(port) + "}\n");
  // With the token file gone, the next apply can make a fresh token, so the store error is the one
  // reported.
  fs::remove(dir_ + "/bearer.token");
  storeError_ = "store is broken";
  EXPECT_EQ(d->UpdateMCPSettings({true, port}).second.message(),
            "MCP candidate store unavailable: store is broken");
  storeError_.clear();
  EXPECT_TRUE(d->UpdateMCPSettings({true, port}).second.ok());

  // A private directory that is not private any more.
  chmod(dir_.c_str(), 0755);
  // Saving fails once the directory is 0755. The instance from the previous apply keeps serving,
  // so Running stays true although disabling was asked.
  auto [s2, st2] = d->UpdateMCPSettings({false, port});
  EXPECT_EQ(st2.message(),
            "MCP settings could not be saved: MCP private directory must have0700 permissions");
  EXPECT_TRUE(s2.Running);
}

TEST_F(MCPDesktopTest, OldListenerPastItsDeadlineStartsNoReplacement) {
  auto d = Make(300ms);
  int64_t first = FreePort();
  ASSERT_TRUE(d->UpdateMCPSettings({true, first}).second.ok());
  std::string token = d->MCPConnectionInfo()->Token;
  // A request whose body never completes keeps the old server busy past the deadline.
  RawConn held(static_cast<uint16_t>(first));
  // Content-Length says 100 but only one byte follows, so the server waits for the rest of the
  // body.
  held.Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(first) +
            "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 100\r\n\r\n{");
  // This gives the server time to read the header and start waiting on the body before the port
  // change.
  std::this_thread::sleep_for(100ms);
  int64_t second = FreePort();
  auto [s, st] = d->UpdateMCPSettings({true, second});
  EXPECT_EQ(st.message(),
            "Old MCP listener exceeded shutdown deadline; no replacement started. Apply again to "
            "retry.");
  EXPECT_EQ(s.Status, "error");
  EXPECT_FALSE(s.Running);
  // Neither port answers: the old listener no longer accepts, and no new one was bound.
  EXPECT_EQ(Probe(second, token), 0);
  EXPECT_EQ(Probe(first, token), 0);
  // A later apply to the same port succeeds.
  auto [again, ok] = d->UpdateMCPSettings({true, second});
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(Probe(second, token), 200);
}

TEST_F(MCPDesktopTest, UnexpectedEndOfServingIsReported) {
  auto d = Make();
  int64_t port = FreePort();
  ASSERT_TRUE(d->UpdateMCPSettings({true, port}).second.ok());
  // Break the listening socket under the server: find it among our descriptors.
  int broken = -1;
  // The server runs in this process, so its listening socket is among the descriptors in
  // /proc/self/fd, each named by its number.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // Accepted connections share the local port, so SO_ACCEPTCONN is what singles out the
    // listener.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      broken = fd;
      break;
    }
  }
  ASSERT_GE(broken, 0);
  // shutdown rather than close leaves the descriptor number with the server while its listening
  // ends.
  shutdown(broken, SHUT_RDWR);
  MCPSettingsState s;
  // This polls for up to 400 × 10ms, about 4 seconds, for the server to notice.
  for (int i = 0; i < 400; ++i) {
    s = d->MCPSettings();
    if (s.Status == "error") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.Status, "error");
  EXPECT_EQ(s.Error, "MCP listener stopped unexpectedly");
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(d->MCPConnectionInfo().message(), "App-owned MCP HTTP service is not running");
  // Applying again starts a new instance.
  auto [again, st] = d->UpdateMCPSettings({true, port});
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Probe(port, d->MCPConnectionInfo()->Token), 200);
}

}  // namespace
}  // namespace tw::app
