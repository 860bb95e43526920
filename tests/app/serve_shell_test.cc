// The serve shell on a real 127.0.0.1 socket, with a fake dispatcher and a raw HTTP client
// (raw so that duplicate headers, chunked bodies and half-sent requests can be written).
#include "app/serve_shell.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tw::app {
namespace {

// FakeDispatcher chooses a behaviour by method name. Big returns a string of args[0] 'x'
// characters, Echo returns its args, Fail returns an error, Throw throws, and Block waits until
// Release; any other name fails with "unknown method". Big is not in Methods(), yet the tests call
// it and get answers, so the shell does not limit calls to that list.
class FakeDispatcher : public Dispatcher {
 public:
  std::vector<std::string> Methods() const override { return {"Block", "Echo", "Fail", "Throw"}; }

  CallResult Call(std::string_view method, const boost::json::array& args) override {
    // calls_ counts every Call, including ones that throw or block, so tests can prove that some
    // requests never reached the dispatcher.
    ++calls_;
    CallResult r;
    if (method == "Big") {
      r.json = "\"" + std::string(static_cast<size_t>(args.at(0).as_int64()), 'x') + "\"";
    } else if (method == "Echo") {
      r.json = boost::json::serialize(args);
    } else if (method == "Fail") {
      r.ok = false;
      r.error = "boom <&>";
    } else if (method == "Throw") {
      throw std::runtime_error("kaboom");
    } else if (method == "Block") {
      // blocked_ is raised under mu_ and announced, so WaitBlocked can see that this call has
      // entered. The call then waits for released_, which is never reset, so after one Release any
      // later Block returns at once.
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      r.json = "\"released\"";
    } else {
      r.ok = false;
      r.error = "unknown method " + std::string(method);
    }
    return r;
  }

  // Waits until at least n Block calls have entered in total, since blocked_ never goes down.
  void WaitBlocked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return blocked_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> calls_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  bool released_ = false;
};

// One parsed HTTP response, filled by ParseReplies.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Client {
 public:
  // A blocking TCP socket to loopback. The connect result is stored rather than asserted, so
  // helpers can check it with EXPECT.
  explicit Client(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // Ends the connection with a reset, as a client that gives up does.
  void Reset() {
    // A linger of on with 0 seconds makes close send a reset instead of an orderly shutdown.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  ssize_t Recv(char* buf, size_t size) { return recv(fd_, buf, size, 0); }
  void SetReceiveTimeout(int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
      // loop resends whatever a partial send left.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(n);
    }
    return true;
  }

  // Reads until the server closes; false on a receive timeout.
  bool ReadToEnd(std::string& out) {
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      // A reset from the server also counts as the server closing. A receive timeout gives another
      // errno and returns false.
      if (n < 0) return errno == ECONNRESET;
      out.append(buf, n);
    }
  }

  // Reads until out holds at least one complete header block.
  bool ReadHeaderBlock(std::string& out) {
    char buf[4096];
    // The block may end with bytes past the blank line that already belong to the body or a later
    // answer. Callers keep them.
    while (out.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Splits a byte stream into responses (bodies framed by Content-Length).
std::vector<Reply> ParseReplies(std::string data) {
  std::vector<Reply> out;
  while (!data.empty()) {
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) break;
    Reply r;
    std::string head = data.substr(0, end);
    // "HTTP/1.1 " has 9 characters, so the 3 status digits start at index 9.
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      // Each line runs from just after one CRLF up to the next one, or to the end of the head.
      std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts at the first non-space after the colon. A repeated header name overwrites
      // the earlier value.
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      pos = next;
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = data.substr(end + 4, length);
    data.erase(0, end + 4 + length);
    out.push_back(std::move(r));
  }
  return out;
}

class ServeShellTest : public ::testing::Test {
 protected:
  // The port and host_ are read from the running shell, so requests go to the port it actually
  // bound.
  void StartShell(ServeOptions options = {}) {
    auto shell = ServeShell::Listen(fake_, options);
    ASSERT_TRUE(shell.ok()) << shell.message();
    shell_ = std::move(*shell);
    shell_->Start();
    port_ = shell_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }
  void SetUp() override { StartShell(); }
  void TearDown() override {
    // Release comes first, so a call still blocked in the fake can return and the shell can shut
    // down.
    fake_.Release();
    shell_.reset();
  }

  std::string Auth() const { return "Authorization: Bearer " + shell_->token() + "\r\n"; }

  // One request with Connection: close; extra_headers lines end in \r\n.
  std::string Request(std::string_view method, std::string_view target, std::string extra_headers,
                      std::string_view body = {}, bool host = true) const {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (host) r += "Host: " + host_ + "\r\n";
    r += extra_headers;
    // Every POST gets a Content-Length, even with an empty body, so an empty call is framed as
    // length 0.
    if (!body.empty() || method == "POST")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Connection: close makes the server end the stream after one answer, which is what Exchange
    // reads up to.
    r += "Connection: close\r\n\r\n";
    r += body;
    return r;
  }

  // Opens one connection per request, reads until the server closes it, and expects exactly one
  // response.
  Reply Exchange(const std::string& raw) {
    Client c(port_);
    EXPECT_TRUE(c.connected());
    EXPECT_TRUE(c.Send(raw));
    std::string data;
    EXPECT_TRUE(c.ReadToEnd(data));
    std::vector<Reply> replies = ParseReplies(data);
    EXPECT_EQ(replies.size(), 1u) << data;
    return replies.empty() ? Reply{} : replies[0];
  }

  Reply Call(std::string_view body) { return Exchange(Request("POST", "/api/call", Auth(), body)); }

  FakeDispatcher fake_;
  std::unique_ptr<ServeShell> shell_;
  uint16_t port_ = 0;
  std::string host_;
};

TEST_F(ServeShellTest, TokenIsFreshUnpaddedBase64UrlAndInTheUrl) {
  const std::string& token = shell_->token();
  // 43 unpadded base64url characters carry 258 bits, enough for 32 bytes.
  ASSERT_EQ(token.size(), 43u);
  for (char c : token)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
  // The token goes in the URL fragment after "#token=".
  EXPECT_EQ(shell_->Url(), "http://" + host_ + "/#token=" + token);
  FakeDispatcher other;
  auto second = ServeShell::Listen(other);
  ASSERT_TRUE(second.ok());
  EXPECT_NE((*second)->token(), token);
  // A second shell with default options gets a different token and a different port.
  EXPECT_NE((*second)->port(), port_);
}

TEST_F(ServeShellTest, ListenOnATakenPortFails) {
  FakeDispatcher other;
  ServeOptions options;
  options.port = port_;
  auto second = ServeShell::Listen(other, options);
  ASSERT_FALSE(second.ok());
  // The error message must name the address and port that could not be listened on.
  EXPECT_NE(second.message().find("listen on 127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
}

// Every call outcome, errors included, comes back as HTTP 200 with a JSON body, and only the body
// tells success from failure. A thrown exception becomes "internal error: " followed by its
// message.
TEST_F(ServeShellTest, CallBodies) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {R"({"method":"Echo","args":[1,"a",{"k":null}]})", R"({"result":[1,"a",{"k":null}]})"},
      {R"({"method":"Echo"})", R"({"result":[]})"},
      {R"({"method":"Fail","args":[]})", R"({"error":"boom \u003c\u0026\u003e"})"},
      {R"({"method":"Nope","args":[]})", R"({"error":"unknown method Nope"})"},
      {R"({"method":"Throw","args":[]})", R"({"error":"internal error: kaboom"})"},
      {R"({"method":"Echo","args":{}})",
       R"({"error":"invalid request body: \"args\" must be an array"})"},
      {R"({"method":"Echo","args":null})",
       R"({"error":"invalid request body: \"args\" must be an array"})"},
      {R"({"args":[]})", R"({"error":"invalid request body: \"method\" must be a string"})"},
      {R"({"method":["Echo"]})",
       R"({"error":"invalid request body: \"method\" must be a string"})"},
      {R"("Echo")", R"({"error":"invalid request body: expected a JSON object"})"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // Not JSON at all, cut short, trailing data, invalid UTF-8, no body.
  for (std::string body : {std::string("{method"), std::string(R"({"method":"Echo")"),
                           std::string(R"({"method":"Echo"} x)"),
                           std::string("{\"method\":\"\xff\"}"), std::string()}) {
    Reply r = Call(body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body.rfind(R"({"error":"invalid request body: )", 0), 0u)
        << body << " -> " << r.body;
  }
}

TEST_F(ServeShellTest, MethodsList) {
  Reply r = Exchange(Request("GET", "/api/methods", Auth()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"methods":["Block","Echo","Fail","Throw"]})");
}

TEST_F(ServeShellTest, StaticFiles) {
  Reply index = Exchange(Request("GET", "/", ""));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("<title>Tarnwick</title>"), std::string::npos);
  // The query is ignored, and /index.html serves the same content as /.
  EXPECT_EQ(Exchange(Request("GET", "/index.html?x=1", "")).body, index.body);
  Reply mark = Exchange(Request("GET", "/brand-mark.svg", ""));
  EXPECT_EQ(mark.status, 200);
  EXPECT_EQ(mark.headers["content-type"], "image/svg+xml");
  Reply head = Exchange(Request("HEAD", "/", ""));
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length of the body that GET returns.
  EXPECT_EQ(head.headers["content-length"], std::to_string(index.body.size()));
}

TEST_F(ServeShellTest, Refusals) {
  const std::string call = R"({"method":"Echo","args":[]})";
  // port_ + 1 gives a host that names the right address with a port the shell does not own.
  const std::string other_port = std::to_string(port_ + 1);
  const std::string own_origin = "Origin: http://" + host_ + "\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // Rows that pass host = false write their own Host line in the extra headers. "two hosts" adds a
  // second Host next to the default one.
  const Case cases[] = {
      {"no token", Request("POST", "/api/call", "", call), 401},
      {"wrong token",
       Request("POST", "/api/call", "Authorization: Bearer " + std::string(43, 'A') + "\r\n", call),
       401},
      {"token with trailing space",
       Request("POST", "/api/call", "Authorization: Bearer " + shell_->token() + "x\r\n", call),
       401},
      {"basic scheme",
       Request("POST", "/api/call", "Authorization: Basic " + shell_->token() + "\r\n", call), 401},
      {"two authorizations", Request("POST", "/api/call", Auth() + Auth(), call), 401},
      {"scheme in lower case",
       Request("POST", "/api/call", "Authorization: bearer " + shell_->token() + "\r\n", call),
       200},
      {"methods without token", Request("GET", "/api/methods", ""), 401},
      {"no host", Request("GET", "/", "", "", false), 403},
      {"foreign host",
       Request("GET", "/", "Host: evil.example:" + std::to_string(port_) + "\r\n", "", false), 403},
      {"host, other port",
       Request("POST", "/api/call", "Host: 127.0.0.1:" + other_port + "\r\n" + Auth(), call, false),
       403},
      {"host without port",
       Request("POST", "/api/call", "Host: localhost\r\n" + Auth(), call, false), 403},
      {"two hosts", Request("GET", "/", "Host: " + host_ + "\r\n"), 403},
      {"localhost host",
       Request("POST", "/api/call", "Host: localhost:" + std::to_string(port_) + "\r\n" + Auth(),
               call, false),
       200},
      {"foreign origin",
       Request("POST", "/api/call", Auth() + "Origin: http://evil.example\r\n", call), 403},
      {"https origin",
       Request("POST", "/api/call", Auth() + "Origin: https://" + host_ + "\r\n", call), 403},
      {"null origin", Request("POST", "/api/call", Auth() + "Origin: null\r\n", call), 403},
      {"two origins", Request("POST", "/api/call", Auth() + own_origin + own_origin, call), 403},
      {"own origin", Request("POST", "/api/call", Auth() + own_origin, call), 200},
      {"localhost origin",
       Request("POST", "/api/call",
               Auth() + "Origin: http://localhost:" + std::to_string(port_) + "\r\n", call),
       200},
      {"unknown file", Request("GET", "/missing.js", ""), 404},
      {"unknown api", Request("GET", "/api/other", Auth()), 404},
      {"traversal", Request("GET", "/../index.html", ""), 404},
      {"GET /api/call", Request("GET", "/api/call", Auth()), 405},
      {"PUT /", Request("PUT", "/", "", "x"), 405},
      {"DELETE /api/methods", Request("DELETE", "/api/methods", Auth()), 405},
  };
  for (const Case& c : cases) EXPECT_EQ(Exchange(c.raw).status, c.status) << c.name;
  Reply r = Exchange(Request("POST", "/api/call", "", call));
  EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
  EXPECT_EQ(Exchange(Request("GET", "/api/call", Auth())).headers["allow"], "POST");
  // A first line that is not an HTTP request is answered with 400.
  EXPECT_EQ(Exchange("GARBAGE\r\n\r\n").status, 400);
}

TEST_F(ServeShellTest, BodyLimit) {
  // A declared length over the limit is refused from the header alone (the body is never sent),
  // and only for a caller holding the token.
  std::string header = "POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                       "Content-Length: " + std::to_string(10 * 1024 * 1024 + 1) + "\r\n";
  // With the token the answer is 413; without it, 401 comes first.
  EXPECT_EQ(Exchange(header + Auth() + "\r\n").status, 413);
  EXPECT_EQ(Exchange(header + "\r\n").status, 401);

  // Exactly the limit is served.
  std::string head = R"({"method":"Echo","args":[],"pad":")", tail = R"("})";
  // The prefix has 34 characters and the suffix 2, so the padding is 10485760 - 36 = 10485724
  // bytes and the whole body is exactly at the limit.
  std::string exact = head + std::string(10 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  Reply ok = Call(exact);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"result":[]})");
}

TEST_F(ServeShellTest, ChunkedBodyLimit) {
  shell_.reset();
  ServeOptions options;
  options.max_body = 100;
  StartShell(options);
  // Builds a body of exactly size bytes and sends it in 30-byte chunks. For 100 bytes this gives
  // chunks of 30, 30, 30 and 10 ("1e", "1e", "1e", "a"). With max_body 100, size 100 passes and
  // 101 gets 413, so the limit applies to the decoded total across chunks.
  auto chunked = [&](size_t size) {
    std::string body = R"({"method":"Echo","args":[],"pad":")";
    body += std::string(size - body.size() - 2, 'x') + R"("})";
    std::string raw = "POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 30) {
      std::string piece = body.substr(i, 30);
      char len[16];
      // Chunk sizes are written in hex, so 30 becomes "1e".
      snprintf(len, sizeof len, "%zx\r\n", piece.size());
      raw += len + piece + "\r\n";
    }
    return Exchange(raw + "0\r\n\r\n");
  };
  EXPECT_EQ(chunked(100).status, 200);
  EXPECT_EQ(chunked(101).status, 413);
}

TEST_F(ServeShellTest, ExpectContinue) {
  Client c(port_);
  std::string body = R"({"method":"Echo","args":[true]})";
  ASSERT_TRUE(c.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                     "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim;
  // The interim 100 Continue must arrive after the head alone, before any body bytes have been
  // sent.
  ASSERT_TRUE(c.ReadHeaderBlock(interim));
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(c.Send(body));
  std::string rest;
  ASSERT_TRUE(c.ReadToEnd(rest));
  // Bytes after the interim block's blank line may already belong to the final answer, so they are
  // joined with the rest before parsing.
  std::vector<Reply> replies = ParseReplies(interim.substr(interim.find("\r\n\r\n") + 4) + rest);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].body, R"({"result":[true]})");
}

TEST_F(ServeShellTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string body = R"({"method":"Echo","args":[1]})";
  std::string first = "POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Client c(port_);
  // Three requests are sent in one write. The first two keep the connection open and the last
  // closes it, so ReadToEnd ends and the answers must come back in order.
  ASSERT_TRUE(c.Send(first + first + Request("GET", "/api/methods", Auth())));
  std::string data;
  ASSERT_TRUE(c.ReadToEnd(data));
  std::vector<Reply> replies = ParseReplies(data);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].body, R"({"result":[1]})");
  EXPECT_EQ(replies[1].body, R"({"result":[1]})");
  EXPECT_EQ(replies[2].status, 200);
}

TEST_F(ServeShellTest, SlowCallDoesNotHoldUpOthers) {
  Reply blocked;
  std::thread slow([&] { blocked = Call(R"({"method":"Block"})"); });
  // Makes sure the Block call is inside the dispatcher before the other calls start.
  fake_.WaitBlocked(1);
  // Several at once while one call blocks.
  std::vector<std::thread> others;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i)
    others.emplace_back([&, i] {
      Reply r = Call(R"({"method":"Echo","args":[)" + std::to_string(i) + "]}");
      // Each thread checks that it gets back its own number, so answers are not mixed between
      // connections.
      if (r.body == R"({"result":[)" + std::to_string(i) + "]}") ++ok;
    });
  for (auto& t : others) t.join();
  EXPECT_EQ(ok.load(), 20);
  fake_.Release();
  slow.join();
  EXPECT_EQ(blocked.body, R"({"result":"released"})");
}

TEST_F(ServeShellTest, ClientGoneMidCallLeavesNothingStuck) {
  {
    Client c(port_);
    ASSERT_TRUE(c.Send(Request("POST", "/api/call", Auth(), R"({"method":"Block"})")));
    fake_.WaitBlocked(1);
  }  // hangs up while the call runs
  // Another call is served while the abandoned Block call still runs.
  EXPECT_EQ(Call(R"({"method":"Echo"})").body, R"({"result":[]})");
  fake_.Release();
  // released_ stays true, so this Block returns at once.
  EXPECT_EQ(Call(R"({"method":"Block"})").body, R"({"result":"released"})");
}

TEST_F(ServeShellTest, IdleAndSlowClientsAreCutOff) {
  shell_.reset();
  ServeOptions options;
  options.io_timeout = std::chrono::milliseconds(200);
  options.header_timeout = std::chrono::milliseconds(200);
  options.idle_timeout = std::chrono::milliseconds(200);
  StartShell(options);
  // Three stalled kinds: an idle connection, one whose header never ends, and one that declares 50
  // body bytes but sends only 9. Each must be closed by the server within the 200 ms timeouts.
  Client idle(port_);
  Client half(port_);
  ASSERT_TRUE(half.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n"));
  Client short_body(port_);
  ASSERT_TRUE(short_body.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                              "Content-Length: 50\r\n\r\n{\"method\""));
  for (Client* c : {&idle, &half, &short_body}) {
    std::string data;
    EXPECT_TRUE(c->ReadToEnd(data));  // closed by the server, not by our 10 s receive timeout
  }
  // After cutting them off, the shell still serves new requests.
  EXPECT_EQ(Call(R"({"method":"Echo"})").status, 200);
}

TEST_F(ServeShellTest, StopWaitsForRunningCalls) {
  Client c(port_);
  ASSERT_TRUE(c.Send(Request("POST", "/api/call", Auth(), R"({"method":"Block"})")));
  fake_.WaitBlocked(1);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    shell_->Stop();
    stopped = true;
  });
  // After 100 ms Stop must still be waiting, because Block holds a running call.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped.load());
  fake_.Release();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  std::string data;
  EXPECT_TRUE(c.ReadToEnd(data));  // dropped without an answer
}

TEST_F(ServeShellTest, TransferCodingsOtherThanChunkedAloneAreRefusedAndTheConnectionCloses) {
  const std::string body = R"({"method":"Echo","args":[7]})";
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  const std::string chunks = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
  const std::string smuggled = Request("GET", "/api/methods", Auth());
  // The last entry adds a second Transfer-Encoding line holding chunked again.
  for (std::string coding : {"chunked, identity", "identity, chunked", "gzip, chunked", "gzip",
                             "chunked\r\nTransfer-Encoding: chunked"}) {
    // Keep-alive on purpose: the chunk bytes and the request after them must not be read as
    // further requests.
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                       "Transfer-Encoding: " + coding + "\r\n\r\n" + chunks + smuggled));
    std::string data;
    EXPECT_TRUE(c.ReadToEnd(data)) << coding;
    std::vector<Reply> replies = ParseReplies(data);
    // Exactly one reply means neither the chunk bytes nor the GET after them were handled as
    // requests. The reply must also close the connection.
    ASSERT_EQ(replies.size(), 1u) << coding << ": " << data;
    EXPECT_EQ(replies[0].status, 400) << coding;
    // Beast refuses some of these itself ("malformed request"), the rules the rest.
    EXPECT_TRUE(replies[0].body == R"({"error":"unsupported transfer coding"})" ||
                replies[0].body == R"({"error":"malformed request"})")
        << coding << ": " << replies[0].body;
    EXPECT_EQ(replies[0].headers["connection"], "close");
  }
  // Chunked alone is served.
  Client ok(port_);
  ASSERT_TRUE(ok.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks));
  std::string data;
  EXPECT_TRUE(ok.ReadToEnd(data));
  ASSERT_EQ(ParseReplies(data).size(), 1u);
  EXPECT_EQ(ParseReplies(data)[0].body, R"({"result":[7]})");
  // Only the request with chunked alone reached the dispatcher.
  EXPECT_EQ(fake_.calls_.load(), 1);
}

TEST_F(ServeShellTest, BadChunksAreAnswered400) {
  // The bad chunk cases: a size that is not hex, a negative size, more data than the size
  // declares, and a size of 18 hex digits (72 bits), which does not fit in 64. None may reach the
  // dispatcher.
  for (std::string chunks :
       {std::string("zz\r\nabc\r\n0\r\n\r\n"), std::string("-1\r\nabc\r\n0\r\n\r\n"),
        std::string("3\r\nabcdef\r\n0\r\n\r\n"),
        std::string("ffffffffffffffffff\r\nabc\r\n0\r\n\r\n")}) {
    Client c(port_);
    ASSERT_TRUE(c.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                       "Transfer-Encoding: chunked\r\n\r\n" + chunks));
    std::string data;
    EXPECT_TRUE(c.ReadToEnd(data)) << chunks;
    std::vector<Reply> replies = ParseReplies(data);
    ASSERT_EQ(replies.size(), 1u) << chunks << " -> " << data;
    EXPECT_EQ(replies[0].status, 400) << chunks;
  }
  EXPECT_EQ(fake_.calls_.load(), 0);
}

TEST_F(ServeShellTest, CallsOfClientsThatWentAwayAreDroppedBeforeTheyStart) {
  shell_.reset();
  ServeOptions options;
  // With one general thread, the Block call occupies it and the 20 Echo calls must queue.
  options.calls.general_threads = 1;
  StartShell(options);
  Client blocker(port_);
  ASSERT_TRUE(blocker.Send(Request("POST", "/api/call", Auth(), R"({"method":"Block"})")));
  fake_.WaitBlocked(1);
  // These wait for the one general thread; their clients give up.
  for (int i = 0; i < 20; ++i) {
    Client c(port_);
    ASSERT_TRUE(c.Send(Request("POST", "/api/call", Auth(), R"({"method":"Echo","args":[1]})")));
    // Odd clients reset and even ones close normally. The shell treats both as gone.
    if (i % 2) {
      c.Reset();
    } else {
      c.Close();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the resets arrive
  fake_.Release();
  std::string data;
  EXPECT_TRUE(blocker.ReadToEnd(data));
  EXPECT_EQ(Call(R"({"method":"Echo","args":[2]})").body, R"({"result":[2]})");
  // Only Block and the final Echo ran, so none of the queued calls from departed clients reached
  // Call.
  EXPECT_EQ(fake_.calls_.load(), 2);  // Block and the last Echo
}

TEST_F(ServeShellTest, ConnectionLimitMakesRoomByClosingIdleConnections) {
  shell_.reset();
  ServeOptions options;
  options.max_connections = 8;
  StartShell(options);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Every new connection took the place of the oldest idle one.
  for (int i = 0; i < 100 && shell_->OpenConnections() > 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(shell_->OpenConnections(), 8u);
  EXPECT_EQ(Call(R"({"method":"Echo","args":[3]})").body, R"({"result":[3]})");
  std::string data;
  EXPECT_TRUE(idle.front()->ReadToEnd(data));  // closed by the server
  // The oldest idle client was closed without being sent any bytes.
  EXPECT_EQ(data, "");
  idle.clear();

  // With every connection inside a call, a new one is answered 503.
  std::vector<std::unique_ptr<Client>> busy;
  // Eight Block calls fill the limit with busy connections that cannot be closed to make room, so
  // the ninth connection gets 503.
  for (int i = 0; i < 8; ++i) {
    busy.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(busy.back()->Send(Request("POST", "/api/call", Auth(), R"({"method":"Block"})")));
  }
  fake_.WaitBlocked(8);
  Reply refused = Exchange(Request("GET", "/", ""));
  EXPECT_EQ(refused.status, 503);
  fake_.Release();
  for (auto& c : busy) {
    std::string out;
    EXPECT_TRUE(c->ReadToEnd(out));
    ASSERT_EQ(ParseReplies(out).size(), 1u);
    EXPECT_EQ(ParseReplies(out)[0].body, R"({"result":"released"})");
  }
}

TEST_F(ServeShellTest, HeaderMustBeWholeWithinTheHeaderTimeout) {
  shell_.reset();
  ServeOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.idle_timeout = std::chrono::milliseconds(5000);
  StartShell(options);
  // A byte every 100 ms never completes the header: cut off after 300 ms all the same, long
  // before the idle timeout.
  Client slow(port_);
  // A 50 ms receive timeout lets Recv return between bytes. 25 rounds of about 100 ms run well
  // past the 300 ms header timeout but stay under the 5 s idle timeout.
  slow.SetReceiveTimeout(50);
  std::string data;
  bool closed = false;
  for (int i = 0; i < 25 && !closed; ++i) {
    slow.Send("G");
    char buf[16];
    ssize_t n = slow.Recv(buf, sizeof buf);
    // A negative result from a plain receive timeout is not a close, so the loop sends another
    // byte.
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(closed);

  // A kept-alive connection waits for its next request up to the idle timeout.
  Client kept(port_);
  std::string body = R"({"method":"Echo","args":[1]})";
  ASSERT_TRUE(kept.Send("POST /api/call HTTP/1.1\r\nHost: " + host_ + "\r\n" + Auth() +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string first;
  ASSERT_TRUE(kept.ReadHeaderBlock(first));
  // 600 ms is past the 300 ms header timeout but within the 5 s idle timeout. The next request is
  // still served, so the wait between requests is bounded by the idle timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the header timeout
  ASSERT_TRUE(kept.Send(Request("GET", "/api/methods", Auth())));
  std::string rest;
  EXPECT_TRUE(kept.ReadToEnd(rest));
  std::vector<Reply> replies = ParseReplies(first + rest);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].status, 200);
}

TEST_F(ServeShellTest, AnswersNobodyReadsMakeRoomForOthers) {
  shell_.reset();
  ServeOptions options;
  // 24 MiB of pending answers holds one 16 MiB answer but not two, so the stalled client's unread
  // answer must be dropped to serve the reader.
  options.max_answer_bytes = 24 * 1024 * 1024;
  StartShell(options);
  const size_t size = 16 * 1024 * 1024;
  const std::string big = R"({"method":"Big","args":[)" + std::to_string(size) + "]}";
  // Takes its answer's first bytes and then nothing more.
  Client stalled(port_);
  ASSERT_TRUE(stalled.Send(Request("POST", "/api/call", Auth(), big)));
  std::string head;
  ASSERT_TRUE(stalled.ReadHeaderBlock(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // A client that reads gets its answer whole; the stalled one is cut off for it.
  Reply r = Call(big);
  EXPECT_EQ(r.status, 200);
  // 13 is the wrapper around the string: {"result": is 10 characters, plus two quotes and the
  // closing brace.
  EXPECT_EQ(r.body.size(), size + 13);  // {"result":"…"}
  std::string rest;
  stalled.ReadToEnd(rest);
  // The stalled client got less than the whole answer before being cut off.
  EXPECT_LT(head.size() + rest.size(), size);
}

TEST_F(ServeShellTest, StopWhileALargeAnswerIsUnread) {
  Client c(port_);
  // The client reads only the head of an 8000000-byte answer, so the server's write stays pending.
  ASSERT_TRUE(c.Send(Request("POST", "/api/call", Auth(), R"({"method":"Big","args":[8000000]})")));
  std::string head;
  ASSERT_TRUE(c.ReadHeaderBlock(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the write is stuck
  shell_.reset();  // drops the connection and the answer it holds
  std::string rest;
  c.ReadToEnd(rest);
  // The client received less than the full answer, so shutting down did not wait for the write to
  // finish.
  EXPECT_LT(head.size() + rest.size(), 8000000u);
}

}  // namespace
}  // namespace tw::app
