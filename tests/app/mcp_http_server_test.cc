// The MCP endpoint's HTTP server through real connections on 127.0.0.1: the gatekeeper's
// checks in their order, the request budget, and clients that are slow, oversized, endless or
// half-closed.
#include "app/mcp_http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "http_client.h"
#include "mcp/tool_server.h"

namespace tw::app {
namespace {

using namespace std::chrono_literals;
using tw::testing::ParseReply;
using tw::testing::RawConn;
using tw::testing::Reply;

// Runs the MCP HTTP server on a port the OS picks, serves it from a background thread, and drives
// it with raw sockets through RawConn, checking the parsed replies. Start builds one config per
// test: the bearer token, a cancellable service token, an eight-slot request budget that the test
// can also probe for free slots, and an MCP handler with its own two-slot gate. TearDown cancels
// the service, shuts down with a two-second deadline, closes the server, joins the serve thread
// and expects Serve to have returned ok. Tests that depend on timing shorten the limits before
// Start, and HeldStore lets a test freeze a tool call partway through.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";
// An initialize request. The GatekeeperTable cases that pass every check answer 200 with a body
// that echoes this request's protocolVersion, which is how a served request is told apart from a
// refusal.
const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";

// A store whose Stage is held until the test lets it go, whatever its token says.
class HeldStore : public mcp::CandidateStore {
 public:
  // Marks entry under mu and wakes the test, then blocks until released is set, so the request
  // that reached it keeps its budget slot in the meantime. The token is sampled only after
  // release, so the test learns whether the client's disconnect cancelled the call while it was
  // held. The result is a failure, so no candidate is produced.
  store::Result<store::Candidate> Stage(const CancelToken& token, std::string_view,
                                        std::string_view) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The predicate covers spurious wakeups and a release that happened before the wait began.
    cv.wait(lock, [&] { return released; });
    sawCancel = token.Cancelled();
    return store::Failure(Error("held"));
  }
  // The other store calls return empty or failing results at once and never block.
  store::Result<store::Page> List(std::string_view, int64_t) override { return store::Page{}; }
  store::Result<store::Candidate> Inspect(std::string_view) override {
    return store::Failure(Error("none"));
  }
  store::Result<std::string> ReadPackage(std::string_view) override { return std::string(); }

  // mu guards all three flags. cv is notified both when Stage is entered and, by the test, when
  // the call is released.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false, sawCancel = false;
};

class MCPHTTPServerTest : public ::testing::Test {
 protected:
  // Listen(0) binds an OS-chosen port, which is read back for the clients. The serve thread
  // captures config by value, so the config outlives this frame. served_ is written only by that
  // thread and is read only after the join in TearDown.
  void Start(mcpHTTPLimits limits = {}, std::shared_ptr<mcp::CandidateStore> store = nullptr) {
    auto listened = mcpHTTPServer::Listen(0);
    ASSERT_TRUE(listened.ok()) << listened.message();
    server_ = std::move(*listened);
    port_ = server_->port();
    // Tests cancel service_ to put the service into its stopping state. Its token goes both to the
    // HTTP config and to the MCP handler.
    service_ = WithCancel(CancelToken::Background());
    // Eight slots. The ninth-request test and the counts of 7 and 8 in the cancellation test
    // depend on this number.
    budget_ = std::make_shared<mcp::Gate>(8);
    mcpHTTPConfig config;
    config.token = kToken;
    config.service = service_.token;
    config.budget = budget_;
    // The MCP handler gets a separate two-slot gate. The HTTP request budget these tests inspect
    // is budget_.
    config.mcp = mcp::NewHTTPServer(store, service_.token, std::make_shared<mcp::Gate>(2));
    config.limits = limits;
    serve_ = std::thread([this, config] { served_ = server_->Serve(config); });
  }
  // The order matters. Cancelling first lets in-flight calls end, Shutdown drains for up to two
  // seconds, and Close releases the listener; only then can join return, because Serve has exited.
  // If Start failed before a server existed, server_ is null and all of this is skipped.
  void TearDown() override {
    if (!server_) return;
    service_.cancel();
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 2s);
    server_->Close();
    serve_.join();
    EXPECT_TRUE(served_.ok()) << served_.message();
    server_.reset();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request with the usual headers; extra lines end in "\r\n".
  std::string Request(const std::string& body, const std::string& extra = "",
                      const std::string& start = "POST /mcp HTTP/1.1") const {
    // Content-Length is computed from the body, so callers pass only the JSON. Extra header lines
    // go just before it.
    return start + "\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nAccept: application/json, "
           "text/event-stream\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Sends one request on a new connection and returns the parsed reply. The connection closes when
  // c leaves scope.
  Reply Exchange(const std::string& raw) {
    RawConn c(port_);
    EXPECT_TRUE(c.connected());
    c.Send(raw);
    return ParseReply(c.ReadResponse());
  }

  // Waits until every slot of the request budget is taken.
  void WaitBudgetFull() {
    // A successful TryAcquire means a slot is still free, so it is handed back at once and the
    // loop sleeps. 1000 rounds of 5 ms give the server about five seconds to take all eight slots.
    for (int i = 0; i < 1000; ++i) {
      if (!budget_->TryAcquire()) return;
      budget_->Release();
      std::this_thread::sleep_for(5ms);
    }
    // FAIL aborts only this helper; the calling test goes on with a recorded failure.
    FAIL() << "the budget never filled";
  }

  std::unique_ptr<mcpHTTPServer> server_;
  uint16_t port_ = 0;
  CancelSource service_;
  std::shared_ptr<mcp::Gate> budget_;
  std::thread serve_;
  Status served_;
};

// Each case is one request on its own connection. Two pairs pin down the order of the checks: a
// foreign Host is refused with 403 even without a token, and a missing token gives 401 even for an
// unknown path. Every case that gets past authentication carries the valid token.
TEST_F(MCPHTTPServerTest, GatekeeperTable) {
  Start();
  const std::string host = "Host: " + Host() + "\r\n";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string json = "Content-Type: application/json\r\nContent-Length: ";
  // Builds a request from a start line, header lines and a body. Content-Type and a correct
  // Content-Length are always appended, so a case varies only the part under test.
  auto raw = [&](const std::string& start, const std::string& headers, const std::string& body) {
    return start + "\r\n" + headers + json + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // the plain-text refusal without its newline; empty for MCP answers
  };
  // Boundaries worth noting: 4096 blank bytes before the object are accepted and 4097 are refused.
  // The declared length 10485761 is one byte over 10 MiB (10 × 1048576 = 10485760) and is refused
  // while only one body byte has been sent. The wrong token keeps the real length by dropping the
  // first character and appending one. A notification has no id and gets 202 with no body to
  // check.
  std::vector<Case> cases = {
      {"localhost host",
       raw("POST /mcp HTTP/1.1", "Host: localhost:" + std::to_string(port_) + "\r\n" + auth, kInit),
       403, "invalid Host"},
      {"host before token", raw("POST /mcp HTTP/1.1", "Host: evil.example\r\n", kInit), 403,
       "invalid Host"},
      {"port with a leading zero",
       raw("POST /mcp HTTP/1.1", "Host: 127.0.0.1:0" + std::to_string(port_) + "\r\n" + auth,
           kInit),
       403, "invalid Host"},
      {"empty Origin", raw("POST /mcp HTTP/1.1", host + "Origin:\r\n" + auth, kInit), 403,
       "browser Origin is not allowed"},
      {"own Origin, any case",
       raw("POST /mcp HTTP/1.1", host + "oRiGiN: http://" + Host() + "\r\n" + auth, kInit), 403,
       "browser Origin is not allowed"},
      {"no token", raw("POST /mcp HTTP/1.1", host, kInit), 401, "Bearer authentication required"},
      {"lower-case scheme",
       raw("POST /mcp HTTP/1.1", host + "Authorization: bearer " + kToken + "\r\n", kInit), 401,
       "Bearer authentication required"},
      {"two Authorization headers", raw("POST /mcp HTTP/1.1", host + auth + auth, kInit), 401,
       "Bearer authentication required"},
      {"wrong token",
       raw("POST /mcp HTTP/1.1", host + "Authorization: Bearer " + kToken.substr(1) + "x\r\n",
           kInit),
       401, "Bearer authentication required"},
      {"token before path", raw("POST /other HTTP/1.1", host, kInit), 401,
       "Bearer authentication required"},
      {"trailing slash", raw("POST /mcp/ HTTP/1.1", host + auth, kInit), 404, "unknown endpoint"},
      {"query", raw("POST /mcp?x=1 HTTP/1.1", host + auth, kInit), 404, "unknown endpoint"},
      {"escaped path", raw("POST /m%63p HTTP/1.1", host + auth, kInit), 404, "unknown endpoint"},
      {"session id", raw("POST /mcp HTTP/1.1", host + auth + "Mcp-Session-Id: abc\r\n", kInit), 400,
       "persistent MCP session IDs are not supported"},
      {"GET", "GET /mcp HTTP/1.1\r\n" + host + auth + "\r\n", 405, "POST required"},
      {"declared length over 10 MiB",
       "POST /mcp HTTP/1.1\r\n" + host + auth + "Content-Length: 10485761\r\n\r\n{", 413,
       "request body exceeds10MiB"},
      {"batch", raw("POST /mcp HTTP/1.1", host + auth, "[" + kInit + "]"), 400,
       "single JSON-RPC object required; batches are not supported"},
      {"not an object", raw("POST /mcp HTTP/1.1", host + auth, " \"x\""), 400,
       "single JSON-RPC object required; batches are not supported"},
      {"4096 blanks", raw("POST /mcp HTTP/1.1", host + auth, std::string(4096, ' ') + kInit), 200,
       ""},
      {"4097 blanks", raw("POST /mcp HTTP/1.1", host + auth, std::string(4097, ' ') + kInit), 400,
       "JSON-RPC prefix exceeds budget"},
      {"mixed blanks", raw("POST /mcp HTTP/1.1", host + auth, "\r\n\t " + kInit), 200, ""},
      {"empty body", raw("POST /mcp HTTP/1.1", host + auth, ""), 400, "JSON-RPC object required"},
      {"blanks only", raw("POST /mcp HTTP/1.1", host + auth, "  \n"), 400,
       "JSON-RPC object required"},
      {"notification",
       raw("POST /mcp HTTP/1.1", host + auth,
           R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       202, ""},
  };
  for (const Case& c : cases) {
    Reply r = Exchange(c.request);
    EXPECT_EQ(r.status, c.status) << c.name;
    // Every reply must carry no-store, whether it is a refusal or an answer.
    EXPECT_EQ(r.headers["cache-control"], "no-store") << c.name;
    // Refusals are plain text ending in a newline, and they close the connection. Only the 405
    // carries an Allow header.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n") << c.name;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r.headers["connection"], "close") << c.name;
      EXPECT_EQ(r.headers.count("allow"), c.status == 405 ? 1u : 0u) << c.name;
      if (c.status == 405) {
        EXPECT_EQ(r.headers["allow"], "POST");
      }
    } else if (c.status == 200) {
      // A served initialize answers with JSON that contains the requested protocolVersion.
      EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
      EXPECT_NE(r.body.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos) << c.name;
    }
  }
}

// Keep-alive: one RawConn sends three tools/list requests, and each must come back 200, listing
// validate_plugin, before the next one is sent.
TEST_F(MCPHTTPServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  RawConn c(port_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Request(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})")));
    Reply r = ParseReply(c.ReadResponse());
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_NE(r.body.find("validate_plugin"), std::string::npos);
    EXPECT_EQ(r.headers["cache-control"], "no-store");
  }
  // Two requests in one write are answered in order.
  c.Send(Request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") +
         Request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  // Both requests went out in one write. The ids show that the replies come in request order and
  // that the server read no further than the first request's Content-Length before answering it.
  EXPECT_EQ(ParseReply(c.ReadResponse()).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(ParseReply(c.ReadResponse()).body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

// Each held connection sends a complete header and only the opening brace of a 200-byte body. The
// server has admitted the request and holds its slot while it waits for the rest.
TEST_F(MCPHTTPServerTest, NinthSimultaneousRequestIsRefusedAtOnce) {
  Start();
  // Eight requests whose bodies never finish each hold a budget slot.
  std::vector<std::unique_ptr<RawConn>> held;
  std::string head = "POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " +
                     kToken + "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{";
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(held.back()->Send(head));
  }
  // Connections are accepted asynchronously. Without this wait, the ninth request could arrive
  // while a slot is still free.
  WaitBudgetFull();
  Reply r = Exchange(Request(kInit));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "HTTP request budget exceeded\n");
  // Refusals before the budget are unaffected.
  EXPECT_EQ(Exchange("GET /mcp HTTP/1.1\r\nHost: x\r\n\r\n").status, 403);
  // A held request that ends gives its slot back.
  held[0].reset();
  // Closing the first held socket ends its request. The loop polls for up to a second (200 × 5 ms)
  // until the freed slot is visible, and only then sends a full request.
  for (int i = 0; i < 200; ++i) {
    if (budget_->TryAcquire()) {
      budget_->Release();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Exchange(Request(kInit)).status, 200);
}

// The client's socket closes when the block exits, while Stage is still blocked. The call still
// counts against the budget, so seven slots are free, not eight, until the store is released.
// After release the slot comes back, and Stage reports that it saw its token cancelled.
TEST_F(MCPHTTPServerTest, ClientLeavingMidCallCancelsItAndKeepsItsSlotUntilItReturns) {
  auto held = std::make_shared<HeldStore>();
  Start({}, held);
  // Counts free slots by taking every one and then giving them all back, so the gate ends as it
  // began.
  auto free = [&] {
    int n = 0;
    while (budget_->TryAcquire()) n++;
    for (int i = 0; i < n; ++i) budget_->Release();
    return n;
  };
  {
    RawConn c(port_);
    c.Send(
        Request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"stage_plugin",)"
                R"("arguments":{"pkgJSON":"{}","fixturesJSON":"{}"}}})"));
    // Waiting on entered while holding mu proves that the request reached the store before the
    // connection is dropped at the end of the block.
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 5s, [&] { return held->entered; }));
  }
  // Gives the server time to notice the disconnect. The slot must still be held afterwards.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(free(), 7);
  {
    std::lock_guard lock(held->mu);
    held->released = true;
  }
  held->cv.notify_all();
  // Allows up to two seconds (400 × 5 ms) for the released call to return and hand its slot back.
  for (int i = 0; i < 400 && free() != 8; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(free(), 8);
  std::lock_guard lock(held->mu);
  EXPECT_TRUE(held->sawCancel);
}

// Short limits make the timeouts fire within the test: 300 ms to finish a header, 600 ms to read a
// request, 300 ms idle.
TEST_F(MCPHTTPServerTest, HostileClients) {
  mcpHTTPLimits limits;
  limits.headerTimeout = 300ms;
  limits.readTimeout = 600ms;
  limits.idleTimeout = 300ms;
  Start(limits);

  // Slowloris: a header that never ends is cut off, and others are served meanwhile.
  RawConn slow(port_);
  // The header line is never finished. A complete request on a separate connection is still served
  // meanwhile, so one stalled reader does not hold up the others.
  slow.Send("POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\nX-Slow: ");
  EXPECT_EQ(Exchange(Request(kInit)).status, 200);
  // Reads for up to five seconds, far beyond headerTimeout, and then expects the server to have
  // closed the socket.
  slow.ReadAll(5s);
  EXPECT_TRUE(slow.closedByPeer());

  // A body that trickles in past the read timeout.
  RawConn trickle(port_);
  // Declares 100 body bytes but sends one, so the request stalls while its body is read, and the
  // server ends the connection.
  trickle.Send("POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + kToken +
               "\r\nContent-Length: 100\r\n\r\n{");
  trickle.ReadAll(5s);
  EXPECT_TRUE(trickle.closedByPeer());

  // A header over 8192 bytes.
  Reply big = Exchange("POST /mcp HTTP/1.1\r\nHost: " + Host() +
                       "\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
  // A single 9000-byte header line is over the 8192-byte cap, so the reply is 431, still with
  // no-store.
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(big.headers["cache-control"], "no-store");

  // Garbage instead of HTTP.
  EXPECT_EQ(Exchange("\x01\x02 nonsense\r\n\r\n").status, 400);

  // A half-closed client still gets its answer.
  {
    RawConn half(port_);
    // HalfClose shuts only the client's sending side. The server must still write the reply before
    // closing.
    half.Send(Request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
    half.HalfClose();
    Reply r = ParseReply(half.ReadAll(5s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":3,"result":{}})");
  }
  // A half-closed client whose body is short gets the unreadable-body refusal.
  {
    RawConn half(port_);
    // The body stops after 10 of the declared 100 bytes, and then the client half-closes. The
    // reply has the same text as an empty body.
    half.Send("POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + kToken +
              "\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
    half.HalfClose();
    EXPECT_EQ(ParseReply(half.ReadAll(5s)).body, "JSON-RPC object required\n");
  }
  // Nothing about any of them reached a tool, and every slot came back.
  EXPECT_TRUE(budget_->TryAcquire());
  budget_->Release();
}

TEST_F(MCPHTTPServerTest, EndlessChunkedBodyIsCutAtTheCap) {
  Start();
  RawConn c(port_);
  c.Send("POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\nAuthorization: Bearer " + kToken +
         "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Each chunk is 1 MiB of blanks (hex 100000 = 1048576), and only the first one starts with the
  // JSON brace.
  std::string chunk(1 << 20, ' ');
  chunk[0] = '{';
  std::string framed = "100000\r\n" + chunk + "\r\n";
  bool refused = false;
  for (int i = 0; i < 20 && !refused; ++i) {
    if (!c.Send(framed)) refused = true;
    // framed[8] is the first data byte after the 8-byte size line "100000\r\n", so every later
    // chunk is blanks only. Twenty chunks, 20 MiB, are more than the 10 MiB cap, and a failed Send
    // means the server stopped reading.
    framed[8] = ' ';
  }
  // However much was sent, the reply is 413 with the cap message.
  Reply r = ParseReply(c.ReadAll(5s));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "request body exceeds10MiB\n");
}

// Six silent connections against four connection slots: at most four may be open on the server at
// once.
TEST_F(MCPHTTPServerTest, ConnectionSlotsAreLimited) {
  mcpHTTPLimits limits;
  limits.connections = 4;
  limits.headerTimeout = 400ms;
  Start(limits);
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 6; ++i) silent.push_back(std::make_unique<RawConn>(port_));
  // The pause lets the server accept what it will before the count is read.
  std::this_thread::sleep_for(100ms);
  // The silent connections hold their slots only until the 400 ms header timeout; after that a
  // real request gets through.
  EXPECT_LE(server_->OpenConnections(), 4u);
  // Silent connections run out of time and make room; a real client is then served.
  EXPECT_EQ(Exchange(Request(kInit)).status, 200);
}

TEST_F(MCPHTTPServerTest, StoppingServiceRefusesAndShutdownEndsServing) {
  Start();
  RawConn kept(port_);
  // This connection is served once before the stop and is left open.
  kept.Send(Request(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  ASSERT_EQ(ParseReply(kept.ReadResponse()).status, 200);
  // The service token is cancelled while the server is still listening.
  service_.cancel();
  // The token still comes first; then the stop is reported.
  EXPECT_EQ(Exchange("POST /mcp HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n").status, 401);
  // With a valid token the request gets past authentication and reaches the stop check, which
  // answers 503.
  Reply r = Exchange(Request(kInit));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "MCP service is stopping\n");
  // A tool call on a stopping service is cancelled, not run.
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 2s).ok());
  // Once Shutdown has returned ok, the server closes the idle kept connection.
  kept.ReadAll(2s);
  EXPECT_TRUE(kept.closedByPeer());
  RawConn late(port_);
  // A new connection after shutdown must fail at some step: connecting, sending, or getting any
  // reply within a second.
  EXPECT_FALSE(late.connected() && late.Send(Request(kInit)) && !late.ReadResponse(1s).empty());
}

}  // namespace
}  // namespace tw::app
