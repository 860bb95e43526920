// Boost.Beast lives in this translation unit only (slow to compile). One I/O thread (the
// caller of Serve) runs every connection, so connection state needs no locks; handlers run on
// the worker threads and post their answers back.
#include "app/mcp_http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/mcp_http_gate.h"
#include "mcp/streamable_http.h"

namespace tw::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

// Bytes a refused client may still send while we wait for it to read our answer.
constexpr size_t kLingerBytes = 1 << 20;

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Accept failures that say the listener itself is gone, as opposed to a shortage (of
// descriptors, memory) or a connection that died in the queue, which pass.
bool ListenerBroken(const beast::error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported ||
         ec == asio::error::fault;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class Conn;

struct Job {
  std::shared_ptr<Conn> conn;
  std::optional<std::string> host, contentType, accept, protocolVersion;
  std::string body;
  CancelToken token;
};

}  // namespace

struct mcpHTTPServerImpl {
  ~mcpHTTPServerImpl();

  void Accept();
  void Admit(tcp::socket socket);
  void ReleaseSlot(uint64_t id);
  // On the I/O thread: no more connections; close those without a request in progress
  // (all of them when hard).
  void StopAccepting(bool hard);
  void Fail(const std::string& message);
  void Submit(Job job);
  void Work();

  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<asio::steady_timer> acceptRetry{std::in_place, *ioc};
  uint16_t port = 0;
  mcpHTTPConfig config;

  // I/O thread only.
  std::map<uint64_t, std::weak_ptr<Conn>> conns;
  uint64_t nextId = 0;
  size_t slots = 0;
  bool paused = false;  // every slot taken: accepting waits for one
  bool stopping = false;
  bool destroying = false;

  // Shared with Shutdown, Close and the destructor.
  std::mutex mu;
  std::condition_variable cv;
  size_t open = 0;
  bool serving = false, served = false, closed = false;
  std::string failure;

  std::mutex jobMu;
  std::condition_variable jobCv;
  std::deque<Job> jobs;
  bool jobsStop = false;
  std::vector<std::thread> workers;
};

namespace {

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket&& socket, mcpHTTPServerImpl& srv, uint64_t id)
      : socket_(std::move(socket)), timer_(*srv.ioc), srv_(srv), id_(id) {}
  ~Conn() {
    if (!closed_) srv_.ReleaseSlot(id_);
    releaseBudget();
  }

  enum class Phase { kNew, kIdle, kHeader, kBody, kCall, kWrite, kLinger, kClosed };
  Phase phase() const { return phase_; }

  void Start() {
    phase_ = Phase::kNew;
    start_ = SteadyClock::now();
    ArmAt(start_ + limits().headerTimeout);
    ReadSome();
  }

  void OnAnswer(mcp::HTTPAnswer answer) {
    inHandler_ = false;
    endRequest();
    if (closed_) return releaseBudget();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), version_);
    if (!answer.contentType.empty()) res->set(http::field::content_type, answer.contentType);
    res->set(http::field::cache_control, "no-store");
    res->body() = std::move(answer.body);
    keepAlive_ = keepAlive_ && !srv_.stopping && !peerDone_;
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    Write(std::move(res), keepAlive_ ? After::kNext : After::kClose);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::kClosed;
    endRequest();
    // A handler still running keeps its slot until it returns (OnAnswer).
    if (!inHandler_) releaseBudget();
    ++timerGen_;
    timer_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    srv_.ReleaseSlot(id_);
  }

 private:
  enum class After { kNext, kLinger, kClose };
  const mcpHTTPLimits& limits() const { return srv_.config.limits; }

  void ArmAt(SteadyClock::time_point when) {
    uint64_t gen = ++timerGen_;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timerGen_) self->Close();
    });
  }

  // Reads whatever comes while no request is being parsed: the first bytes of the next
  // request, a client going away during its call, or a refused client's remaining upload.
  void ReadSome() {
    if (reading_) return;
    reading_ = true;
    size_t room = phase_ == Phase::kLinger ? 65536 : 4096;
    socket_.async_read_some(
        buffer_.prepare(room),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnReadSome(ec, n); });
  }

  void OnReadSome(beast::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    buffer_.commit(n);
    switch (phase_) {
      case Phase::kNew:
      case Phase::kIdle:
        if (ec) return Close();
        if (phase_ == Phase::kIdle) {
          start_ = SteadyClock::now();
          ArmAt(start_ + limits().headerTimeout);
        }
        return ReadHeader();
      case Phase::kCall:
      case Phase::kWrite:
        // The client went away (or half-closed): its handler is cancelled, and what answer
        // there is still goes out before the connection ends.
        if (ec) {
          peerDone_ = true;
          cancelRequest();
          if (ec != asio::error::eof) Close();
        }
        return;  // bytes of a next request wait in the buffer
      case Phase::kLinger:
        if (ec) return Close();
        lingered_ += buffer_.size();
        buffer_.consume(buffer_.size());
        if (lingered_ > kLingerBytes) return Close();
        return ReadSome();
      default:
        return;
    }
  }

  void ReadHeader() {
    phase_ = Phase::kHeader;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits().headerBytes));
    // The declared length is judged by the gatekeeper, not refused by the parser.
    parser_->body_limit(boost::none);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::header_limit)
      return Refuse(mcpRefusal{431, "request header too large", false});
    if (ec && IsHttpError(ec)) return Refuse(mcpRefusal{400, "malformed HTTP request", false});
    if (ec) return Close();
    headerEnd_ = SteadyClock::now();
    const auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    mcpRequestHead head;
    head.method = req.method_string();
    head.target = req.target();
    for (const auto& field : req) head.headers.emplace_back(field.name_string(), field.value());
    if (parser_->content_length()) head.contentLength = *parser_->content_length();
    std::optional<mcpRefusal> refusal =
        mcpCheckHead(head, srv_.port, srv_.config.token, srv_.config.service.Cancelled());
    if (refusal) return Refuse(std::move(*refusal));
    if (!srv_.config.budget->TryAcquire()) return Refuse(mcpBudgetExceeded());
    holdsBudget_ = true;
    auto field = [&](std::string_view name) -> std::optional<std::string> {
      std::vector<std::string_view> v = mcpHeaderValues(head, name);
      if (v.empty()) return std::nullopt;
      return std::string(v[0]);
    };
    job_.host = field("Host");
    job_.contentType = field("Content-Type");
    job_.accept = field("Accept");
    job_.protocolVersion = field("Mcp-Protocol-Version");
    bool expectContinue = false;
    for (std::string_view v : mcpHeaderValues(head, "Expect"))
      if (EqualsNoCase(v, "100-continue")) expectContinue = true;

    phase_ = Phase::kBody;
    ArmAt(start_ + limits().readTimeout);
    parser_->body_limit(limits().bodyBytes);
    if (!expectContinue || parser_->is_done()) return BodyStep();
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->BodyStep();
                      });
  }

  // Judges the body's first bytes as they arrive, so that a batch, a non-object or an endless
  // run of blanks is refused without waiting for the rest.
  void BodyStep() {
    if (!prefixOk_) {
      mcpPrefix verdict = mcpScanPrefix(parser_->get().body());
      if (verdict == mcpPrefix::kTooMuchSpace || verdict == mcpPrefix::kNotObject)
        return Refuse(mcpPrefixRefusal(verdict));
      prefixOk_ = verdict == mcpPrefix::kObject;
    }
    if (parser_->is_done()) {
      if (!prefixOk_) return Refuse(mcpBodyUnreadable());
      return Dispatch();
    }
    http::async_read_some(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (closed_) return;
    if (!ec) return BodyStep();
    if (!prefixOk_) {
      mcpPrefix verdict = mcpScanPrefix(parser_->get().body());
      if (verdict == mcpPrefix::kTooMuchSpace || verdict == mcpPrefix::kNotObject)
        return Refuse(mcpPrefixRefusal(verdict));
    }
    if (ec == http::error::body_limit) return Refuse(mcpBodyTooLarge());
    // A truncated body (the client stopped sending or half-closed) or broken chunking; the
    // answer reaches a half-closed client, a gone one is simply dropped.
    if (ec == http::error::partial_message || ec == http::error::end_of_stream || IsHttpError(ec))
      return Refuse(mcpBodyUnreadable());
    Close();
  }

  void Dispatch() {
    phase_ = Phase::kCall;
    // The answer must be written within the write timeout of the end of the header; a
    // handler that takes longer loses its connection (and is cancelled).
    ArmAt(headerEnd_ + limits().writeTimeout);
    CancelSource request = WithCancel(srv_.config.service);
    cancel_ = request.cancel;
    job_.token = request.token;
    job_.body = std::move(parser_->get().body());
    job_.conn = shared_from_this();
    parser_.reset();
    inHandler_ = true;
    srv_.Submit(std::move(job_));
    job_ = Job();
    if (buffer_.size() == 0) ReadSome();
  }

  void Refuse(mcpRefusal refusal) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(refusal.status), version_);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    if (refusal.allowPost) res->set(http::field::allow, "POST");
    res->body() = refusal.message + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    if (head_) {
      size_t length = res->body().size();
      res->body().clear();
      res->content_length(length);
    }
    parser_.reset();
    ArmAt(SteadyClock::now() + limits().writeTimeout);
    Write(std::move(res), After::kLinger);
  }

  void Write(std::shared_ptr<http::response<http::string_body>> res, After after) {
    phase_ = Phase::kWrite;
    if (after == After::kNext || after == After::kClose)
      ArmAt(std::max(headerEnd_ + limits().writeTimeout, SteadyClock::now()));
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, after](beast::error_code ec, size_t) {
                        self->OnWritten(ec, after);
                      });
  }

  void OnWritten(beast::error_code ec, After after) {
    releaseBudget();
    if (closed_) return;
    if (ec || after == After::kClose || peerDone_ || srv_.stopping) return Close();
    if (after == After::kLinger) return Linger();
    // The next request on this connection.
    phase_ = Phase::kIdle;
    head_ = false;
    prefixOk_ = false;
    if (buffer_.size() > 0) {
      start_ = SteadyClock::now();
      ArmAt(start_ + limits().headerTimeout);
      return ReadHeader();
    }
    ArmAt(SteadyClock::now() + limits().idleTimeout);
    ReadSome();
  }

  // Half-closes and reads out what the client still sends, briefly, so that a client still
  // uploading a refused body reads our answer rather than a reset.
  void Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    phase_ = Phase::kLinger;
    ArmAt(SteadyClock::now() + limits().lingerTimeout);
    buffer_.consume(buffer_.size());
    ReadSome();
  }

  void cancelRequest() {
    if (cancel_) cancel_();
  }
  // Cancelling the request's token also unhooks it from the service token.
  void endRequest() {
    cancelRequest();
    cancel_ = nullptr;
  }
  void releaseBudget() {
    if (holdsBudget_) srv_.config.budget->Release();
    holdsBudget_ = false;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  mcpHTTPServerImpl& srv_;
  const uint64_t id_;
  uint64_t timerGen_ = 0;
  Phase phase_ = Phase::kNew;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  SteadyClock::time_point start_, headerEnd_;
  Job job_;
  std::function<void()> cancel_;
  unsigned version_ = 11;
  size_t lingered_ = 0;
  bool keepAlive_ = false;
  bool head_ = false;
  bool prefixOk_ = false;
  bool holdsBudget_ = false;
  bool inHandler_ = false;
  bool reading_ = false;
  bool peerDone_ = false;
  bool closed_ = false;
};

}  // namespace

mcpHTTPServerImpl::~mcpHTTPServerImpl() {
  {
    std::lock_guard lock(jobMu);
    jobsStop = true;
  }
  jobCv.notify_all();
  for (auto& t : workers) t.join();
  jobs.clear();
  // The I/O objects go before their context; connections still held by its pending handlers
  // are dropped with it.
  destroying = true;
  acceptRetry.reset();
  acceptor.reset();
  ioc.reset();
}

void mcpHTTPServerImpl::Accept() {
  if (stopping || !acceptor || !acceptor->is_open()) return;
  // The limited listener: with every slot taken, nothing is accepted (the kernel queues the
  // newcomers) until a connection ends.
  if (slots >= config.limits.connections) {
    paused = true;
    return;
  }
  acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      if (ListenerBroken(ec)) return Fail("accept: " + ec.message());
      acceptRetry->expires_after(std::chrono::milliseconds(100));
      acceptRetry->async_wait([this](beast::error_code wait) {
        if (!wait) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

void mcpHTTPServerImpl::Admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  uint64_t id = ++nextId;
  auto conn = std::make_shared<Conn>(std::move(socket), *this, id);
  conns.emplace(id, conn);
  ++slots;
  {
    std::lock_guard lock(mu);
    ++open;
  }
  conn->Start();
}

void mcpHTTPServerImpl::ReleaseSlot(uint64_t id) {
  if (destroying) return;
  conns.erase(id);
  --slots;
  {
    std::lock_guard lock(mu);
    --open;
  }
  cv.notify_all();
  if (paused && !stopping) {
    paused = false;
    Accept();
  }
}

void mcpHTTPServerImpl::StopAccepting(bool hard) {
  stopping = true;
  beast::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  if (acceptRetry) acceptRetry->cancel();
  std::vector<std::shared_ptr<Conn>> live;
  for (auto& [id, weak] : conns)
    if (auto c = weak.lock()) live.push_back(std::move(c));
  for (auto& c : live) {
    Conn::Phase p = c->phase();
    bool inProgress =
        p == Conn::Phase::kBody || p == Conn::Phase::kCall || p == Conn::Phase::kWrite;
    if (hard || !inProgress) c->Close();
  }
}

void mcpHTTPServerImpl::Fail(const std::string& message) {
  {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = message;
  }
  StopAccepting(true);
  ioc->stop();
}

void mcpHTTPServerImpl::Submit(Job job) {
  {
    std::lock_guard lock(jobMu);
    jobs.push_back(std::move(job));
  }
  jobCv.notify_one();
}

void mcpHTTPServerImpl::Work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(jobMu);
      jobCv.wait(lock, [&] { return jobsStop || !jobs.empty(); });
      if (jobsStop) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    mcp::HTTPMessage m;
    auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    m.host = view(job.host);
    m.contentType = view(job.contentType);
    m.accept = view(job.accept);
    m.protocolVersion = view(job.protocolVersion);
    m.body = job.body;
    mcp::HTTPAnswer answer;
    try {
      answer = mcp::HandleStreamableHTTP(*config.mcp, m, job.token);
    } catch (const std::exception& e) {
      answer = mcp::HTTPAnswer{500, "text/plain; charset=utf-8", "internal error\n"};
    }
    job.body = std::string();
    asio::post(*ioc, [conn = std::move(job.conn), answer = std::move(answer)]() mutable {
      conn->OnAnswer(std::move(answer));
    });
  }
}

mcpHTTPServer::mcpHTTPServer(std::unique_ptr<mcpHTTPServerImpl> impl) : impl_(std::move(impl)) {}

mcpHTTPServer::~mcpHTTPServer() { Close(); }

Result<std::unique_ptr<mcpHTTPServer>> mcpHTTPServer::Listen(uint16_t port) {
  auto impl = std::make_unique<mcpHTTPServerImpl>();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor->open(endpoint.protocol(), ec);
  // SO_REUSEADDR lets a restarted endpoint take its port back from connections that are
  // still closing; it never lets two listeners share the port.
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  impl->port = impl->acceptor->local_endpoint(ec).port();
  if (ec) return Error(ec.message());
  return std::unique_ptr<mcpHTTPServer>(new mcpHTTPServer(std::move(impl)));
}

uint16_t mcpHTTPServer::port() const { return impl_->port; }

size_t mcpHTTPServer::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

Status mcpHTTPServer::Serve(mcpHTTPConfig config) {
  mcpHTTPServerImpl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.serving) return Error("http: Server already serving");
    if (s.closed) return {};
    s.serving = true;
  }
  s.config = std::move(config);
  if (!s.config.budget) s.config.budget = std::make_shared<mcp::Gate>(8);
  for (int i = 0; i < std::max(1, s.config.limits.workers); ++i)
    s.workers.emplace_back([&s] { s.Work(); });
  std::string failure;
  try {
    asio::post(*s.ioc, [&s] { s.Accept(); });
    auto guard = asio::make_work_guard(*s.ioc);
    s.ioc->run();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard lock(s.mu);
  s.served = true;
  s.cv.notify_all();
  if (!s.failure.empty()) return Error(s.failure);
  if (!failure.empty()) return Error(failure);
  if (!s.closed) return Error("http: server stopped");
  return {};
}

Status mcpHTTPServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  mcpHTTPServerImpl& s = *impl_;
  asio::post(*s.ioc, [&s] { s.StopAccepting(false); });
  std::unique_lock lock(s.mu);
  if (!s.serving) return {};
  if (!s.cv.wait_until(lock, deadline, [&] { return s.open == 0 || s.served; }))
    return Error("context deadline exceeded");
  return {};
}

void mcpHTTPServer::Close() {
  mcpHTTPServerImpl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return;
    s.closed = true;
    // Not serving (yet): no I/O thread will run the posted close, and Serve will not start.
    if (!s.serving) {
      beast::error_code ignored;
      s.acceptor->close(ignored);
      return;
    }
  }
  asio::post(*s.ioc, [&s] {
    s.StopAccepting(true);
    s.ioc->stop();
  });
}

}  // namespace tw::app
