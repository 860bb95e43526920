// The only translation unit that includes Boost.Beast: it is slow to compile.
#include "app/serve_shell.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "app/serve_routes.h"
#include "base/crypto.h"
#include "base/time_format.h"

namespace tw::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

constexpr uint32_t kHeaderLimit = 16 * 1024;
// How long a connection we are closing may keep sending (a refused upload) before we drop it;
// reading it out lets the client see our answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kTokenBytes = 32;
// A writer that has taken nothing of its answer for this long loses it when room is needed.
constexpr std::chrono::milliseconds kStalled{1000};
// Once an answer this large is gone, the allocator gives free memory back to the system.
constexpr size_t kLargeAnswer = 1 << 20;
constexpr std::chrono::milliseconds kTrimDelay{200};

// What a connection is doing; kIdle, kHeader and kLinger may be closed to make room.
enum class Phase : int { kIdle, kHeader, kBody, kCall, kWrite, kLinger, kClosed };

int64_t NowNs() { return SteadyClock::now().time_since_epoch() / std::chrono::nanoseconds(1); }

size_t DefaultMaxConnections() {
  rlimit limit{};
  size_t files = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    files = static_cast<size_t>(limit.rlim_cur);
  return std::clamp<size_t>(files / 4, 8, 512);
}

// Errors of the HTTP grammar (answered 400), as opposed to the client going away.
bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection;

}  // namespace

struct ServeShellImpl {
  ServeShellImpl(Dispatcher& d, const ServeOptions& o)
      : dispatcher(d),
        options(o),
        max_connections(o.max_connections ? o.max_connections : DefaultMaxConnections()),
        pool(d, o.calls) {}

  void Accept();
  void Admit(tcp::socket socket);
  std::vector<std::shared_ptr<Connection>> Live();
  void Unregister(uint64_t id);
  // Counts an answer of `bytes` as held until ReleaseAnswer; false when there is no room
  // even after cutting off stalled writers (the answer is then not held).
  bool HoldAnswer(size_t bytes);
  void ReleaseAnswer(size_t bytes);
  void TrimSoon();

  // Stop() destroys the I/O objects, which drops every connection still held by a pending
  // handler; the acceptor and the timers go before the context they belong to.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<asio::steady_timer> accept_retry{std::in_place, *ioc};
  std::optional<asio::steady_timer> trim_timer{std::in_place, asio::make_strand(*ioc)};
  Dispatcher& dispatcher;
  ServeOptions options;
  BridgeConfig config;
  const size_t max_connections;
  std::vector<std::thread> io_threads;
  std::mutex stop_mu;
  bool started = false;
  bool serving_stopped = false;
  bool stopped = false;

  std::mutex conn_mu;
  std::map<uint64_t, std::weak_ptr<Connection>> conns;  // guarded by conn_mu
  std::atomic<uint64_t> next_conn{0};
  std::atomic<size_t> open{0};
  std::atomic<size_t> held{0};
  uint64_t trim_gen = 0;  // on trim_timer's strand
  std::atomic<bool> trim_off{false};
  CallPool pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, ServeShellImpl& shell, uint64_t id)
      : socket_(std::move(socket)), deadline_(socket_.get_executor()), shell_(shell), id_(id) {}

  ~Connection() {
    if (!closed_) shell_.open.fetch_sub(1);
    ReleaseHeld();
    shell_.Unregister(id_);
  }

  // refuse: the connection limit is reached and no connection could make room.
  void Start(bool refuse) {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this(), refuse] {
      if (refuse) return self->Send(TooManyConnections(), After::kClose);
      self->SetPhase(Phase::kIdle);
      self->Arm(self->shell_.options.header_timeout);
      self->ReadSome();
    });
  }

  // From any thread: close this connection to make room for another.
  bool Claim() { return !claimed_.exchange(true); }
  void Evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  Phase phase() const { return phase_.load(); }
  int64_t since() const { return since_.load(); }
  int64_t progress() const { return progress_.load(); }
  size_t held() const { return held_.load(); }

 private:
  using Response = http::response<http::string_body>;
  enum class After { kNext, kLinger, kClose };

  void SetPhase(Phase p) {
    phase_.store(p);
    since_.store(NowNs());
  }

  void Arm(std::chrono::milliseconds d) {
    uint64_t gen = ++deadline_gen_;
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->deadline_gen_) self->Close();
    });
  }
  void Disarm() {
    ++deadline_gen_;
    deadline_.cancel();
  }

  // Reads what the client sends while no request is being parsed: the start of the next
  // request when idle, a client that goes away while its call runs or its answer is written.
  void ReadSome() {
    reading_ = true;
    socket_.async_read_some(buffer_.prepare(phase_ == Phase::kLinger ? 65536 : 4096),
                            beast::bind_front_handler(&Connection::OnReadSome, shared_from_this()));
  }

  void OnReadSome(beast::error_code ec, size_t n) {
    reading_ = false;
    if (closed_) return;
    buffer_.commit(n);
    switch (phase_.load()) {
      case Phase::kIdle:
        if (ec) return Close();
        if (!fresh_) Arm(shell_.options.header_timeout);
        return ReadHeader();
      case Phase::kCall:
        // The client went away before its answer: a call not yet started is dropped.
        if (ec) return Close();
        return;  // a pipelined next request: the client is there; stop watching
      case Phase::kWrite:
        if (ec == asio::error::eof) {
          peer_done_ = true;  // finish the answer, then close
          return;
        }
        if (ec) return Close();
        return;
      case Phase::kLinger:
        if (ec) return Close();
        buffer_.clear();
        return ReadSome();
      default:
        return;
    }
  }

  void ReadHeader() {
    SetPhase(Phase::kHeader);
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is applied once the header has passed the checks.
    parser_->body_limit(boost::none);
    http::async_read_header(socket_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (closed_) return;
    fresh_ = false;
    if (ec) {
      if (ec == http::error::header_limit) return Send(HeaderTooLarge(), After::kLinger);
      if (IsHttpError(ec)) return Send(Malformed("malformed request"), After::kLinger);
      return Close();
    }
    const auto& req = parser_->get();
    version_ = req.version();
    BridgeRequest request;
    request.method = req.method_string();
    request.target = req.target();
    for (const auto& field : req) request.headers.emplace_back(field.name_string(), field.value());
    BridgeAnswer answer = RouteRequest(request, shell_.config);
    keep_alive_ = req.keep_alive() && !answer.close;
    if (answer.kind == BridgeAnswer::Kind::kRespond)
      return Send(std::move(answer), keep_alive_ ? After::kNext : After::kLinger);
    if (answer.expect_continue) return SendContinue();
    ReadBody();
  }

  void SendContinue() {
    auto res =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    Arm(shell_.options.io_timeout);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    SetPhase(Phase::kBody);
    // Chunked bodies are held to the limit while they arrive; a declared length was checked.
    parser_->body_limit(shell_.options.max_body);
    Arm(shell_.options.io_timeout);
    http::async_read(socket_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    if (closed_) return;
    if (ec == http::error::body_limit) return Send(TooLarge(), After::kLinger);
    // A chunk size that is not hex, a missing chunk end and the like.
    if (IsHttpError(ec)) return Send(Malformed("malformed request body"), After::kLinger);
    if (ec) return Close();
    Result<ParsedCall> call = [&] {
      std::string body = std::move(parser_->get().body());
      parser_.reset();
      return ParseCallBody(body);
    }();
    if (!call.ok()) {
      BridgeAnswer answer;
      answer.body = call.error().message();
      return Send(std::move(answer), keep_alive_ ? After::kNext : After::kLinger);
    }
    Dispatch(std::move(*call));
  }

  // The call runs on the pool; its answer comes back to this connection's strand. Meanwhile
  // the connection reads on, so that a client that goes away withdraws a call not yet started.
  void Dispatch(ParsedCall call) {
    SetPhase(Phase::kCall);
    Disarm();
    CancelSource withdraw = WithCancel(CancelToken::Background());
    withdraw_ = withdraw.cancel;
    if (buffer_.size() == 0) ReadSome();
    shell_.pool.Submit(
        std::move(call.method), std::move(call.args),
        [self = shared_from_this()](CallResult result) {
          std::string json = CallAnswerJson(std::move(result));
          result = CallResult();
          asio::post(self->socket_.get_executor(),
                     [self, json = std::move(json)]() mutable { self->OnAnswer(std::move(json)); });
        },
        withdraw.token);
  }

  void OnAnswer(std::string json) {
    withdraw_ = nullptr;
    if (closed_) {
      if (json.size() >= kLargeAnswer) {
        json = std::string();
        shell_.TrimSoon();
      }
      return;
    }
    if (shell_.HoldAnswer(json.size())) {
      held_.store(json.size());
    } else {
      size_t size = json.size();
      json = ErrorJson("answer of " + std::to_string(size) +
                       " bytes withheld: too many answers are waiting for their clients; "
                       "try again");
      shell_.TrimSoon();
    }
    BridgeAnswer answer;
    answer.body = std::move(json);
    Send(std::move(answer), keep_alive_ ? After::kNext : After::kLinger);
  }

  void Send(BridgeAnswer answer, After after) {
    auto res = std::make_unique<Response>(static_cast<http::status>(answer.status), version_);
    res->set(http::field::content_type, answer.content_type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers) res->set(name, value);
    size_t length = answer.body.size();
    res->body() = std::move(answer.body);
    res->keep_alive(after == After::kNext);
    res->prepare_payload();
    if (answer.head) {
      res->body().clear();
      res->content_length(length);
    }
    res_ = std::move(res);
    sr_.emplace(*res_);
    after_ = after;
    SetPhase(Phase::kWrite);
    progress_.store(NowNs());
    WriteSome();
  }

  // One step at a time, so that a client taking nothing is cut off after io_timeout however
  // large the answer, and a stalled one can be told apart from a slow one.
  void WriteSome() {
    Arm(shell_.options.io_timeout);
    http::async_write_some(socket_, *sr_,
                           beast::bind_front_handler(&Connection::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, size_t) {
    if (closed_ || ec) {
      sr_.reset();
      res_.reset();
      ReleaseHeld();
      return Close();
    }
    progress_.store(NowNs());
    if (!sr_->is_done()) return WriteSome();
    sr_.reset();
    res_.reset();
    ReleaseHeld();
    if (after_ == After::kClose || peer_done_) return Close();
    if (after_ == After::kLinger) return Linger();
    // The next request on this connection.
    SetPhase(Phase::kIdle);
    Arm(shell_.options.idle_timeout);
    if (buffer_.size() > 0) {
      Arm(shell_.options.header_timeout);
      return ReadHeader();
    }
    if (!reading_) ReadSome();
  }

  // Half-closes and reads out whatever the client still sends, for a short while, so that
  // a client still uploading a refused body reads our answer rather than a reset.
  void Linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    SetPhase(Phase::kLinger);
    Arm(kLingerTime);
    if (reading_) return;
    buffer_.clear();
    ReadSome();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    SetPhase(Phase::kClosed);
    if (withdraw_) {
      withdraw_();
      withdraw_ = nullptr;
    }
    Disarm();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    shell_.open.fetch_sub(1);
  }

  void ReleaseHeld() {
    size_t bytes = held_.exchange(0);
    if (bytes > 0) shell_.ReleaseAnswer(bytes);
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  ServeShellImpl& shell_;
  const uint64_t id_;
  uint64_t deadline_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<Response> res_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  std::function<void()> withdraw_;
  unsigned version_ = 11;
  After after_ = After::kClose;
  bool fresh_ = true;        // no request header read yet
  bool keep_alive_ = false;  // of the request being answered
  bool reading_ = false;     // a ReadSome is pending
  bool peer_done_ = false;   // the client ended its side while we wrote
  bool closed_ = false;

  // Read by other threads choosing a connection to close.
  std::atomic<Phase> phase_{Phase::kIdle};
  std::atomic<int64_t> since_{NowNs()};
  std::atomic<int64_t> progress_{0};
  std::atomic<size_t> held_{0};
  std::atomic<bool> claimed_{false};
};

}  // namespace

void ServeShellImpl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors or the like: try again shortly instead of spinning.
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  });
}

// At the limit, the new connection takes the place of one that gives the least: lingering
// after a refusal first, then the one that has waited longest for (or within) a header.
// Connections with a call running or an answer being written are never closed for it.
void ServeShellImpl::Admit(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  uint64_t id = next_conn.fetch_add(1) + 1;
  auto conn = std::make_shared<Connection>(std::move(socket), *this, id);
  {
    std::lock_guard lock(conn_mu);
    conns.emplace(id, conn);
  }
  std::shared_ptr<Connection> victim;
  bool refuse = false;
  if (open.fetch_add(1) + 1 > max_connections) {
    std::vector<std::shared_ptr<Connection>> candidates = Live();
    std::erase_if(candidates, [&](const auto& c) {
      Phase p = c->phase();
      return c == conn || (p != Phase::kIdle && p != Phase::kHeader && p != Phase::kLinger);
    });
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      bool la = a->phase() == Phase::kLinger, lb = b->phase() == Phase::kLinger;
      if (la != lb) return la;
      return a->since() < b->since();
    });
    for (auto& c : candidates) {
      if (c->Claim()) {
        victim = std::move(c);
        break;
      }
    }
    refuse = victim == nullptr;
  }
  if (victim) victim->Evict();
  conn->Start(refuse);
}

// Copies out the live connections; none of them is released under conn_mu (the last
// release runs the destructor, which takes conn_mu).
std::vector<std::shared_ptr<Connection>> ServeShellImpl::Live() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(conn_mu);
  out.reserve(conns.size());
  for (auto& [id, weak] : conns)
    if (std::shared_ptr<Connection> c = weak.lock()) out.push_back(std::move(c));
  return out;
}

void ServeShellImpl::Unregister(uint64_t id) {
  std::lock_guard lock(conn_mu);
  conns.erase(id);
}

bool ServeShellImpl::HoldAnswer(size_t bytes) {
  size_t total = held.fetch_add(bytes) + bytes;
  if (total <= options.max_answer_bytes) return true;
  // Make room: answers whose clients take nothing of them go first, longest stalled first.
  std::vector<std::shared_ptr<Connection>> stalled = Live();
  int64_t before = NowNs() - std::chrono::nanoseconds(kStalled).count();
  std::erase_if(stalled, [&](const auto& c) {
    return c->phase() != Phase::kWrite || c->held() == 0 || c->progress() >= before;
  });
  std::sort(stalled.begin(), stalled.end(),
            [](const auto& a, const auto& b) { return a->progress() < b->progress(); });
  size_t freed = 0;
  for (auto& c : stalled) {
    if (total - freed <= options.max_answer_bytes) break;
    if (!c->Claim()) continue;
    freed += c->held();
    c->Evict();
  }
  if (total - freed <= options.max_answer_bytes) return true;
  held.fetch_sub(bytes);
  return false;
}

void ServeShellImpl::ReleaseAnswer(size_t bytes) {
  held.fetch_sub(bytes);
  if (bytes >= kLargeAnswer) TrimSoon();
}

// Large answers leave large free blocks behind, in the heaps of whichever threads made and
// wrote them; once a burst is over (no large answer released for kTrimDelay) they go back to
// the system in one sweep.
void ServeShellImpl::TrimSoon() {
  if (trim_off.load()) return;  // stopping: the timer may be gone already
  asio::post(trim_timer->get_executor(), [this] {
    uint64_t gen = ++trim_gen;
    trim_timer->expires_after(kTrimDelay);
    trim_timer->async_wait([this, gen](beast::error_code ec) {
      if (!ec && gen == trim_gen) malloc_trim(0);
    });
  });
}

ServeShell::ServeShell(std::unique_ptr<ServeShellImpl> impl) : impl_(std::move(impl)) {}

ServeShell::~ServeShell() { Stop(); }

Result<std::unique_ptr<ServeShell>> ServeShell::Listen(Dispatcher& dispatcher,
                                                       const ServeOptions& options) {
  auto impl = std::make_unique<ServeShellImpl>(dispatcher, options);
  Result<std::string> random = RandomBytes(kTokenBytes);
  if (!random.ok()) return Wrap("make token", random.error());
  impl->config.token = Base64Url(*random);
  impl->config.max_body = options.max_body;
  impl->config.methods = dispatcher.Methods();

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  impl->config.port = impl->acceptor->local_endpoint().port();
  return std::unique_ptr<ServeShell>(new ServeShell(std::move(impl)));
}

uint16_t ServeShell::port() const { return impl_->config.port; }
const std::string& ServeShell::token() const { return impl_->config.token; }
std::string ServeShell::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->config.port) +
         "/#token=" + impl_->config.token;
}
size_t ServeShell::OpenConnections() const { return impl_->open.load(); }

void ServeShell::Start() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->started || impl_->serving_stopped) return;
  impl_->started = true;
  impl_->Accept();
  int n = impl_->options.io_threads > 0 ? impl_->options.io_threads : 1;
  for (int i = 0; i < n; ++i) impl_->io_threads.emplace_back([this] { impl_->ioc->run(); });
}

void ServeShell::StopServing() {
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->serving_stopped) return;
  impl_->serving_stopped = true;
  impl_->ioc->stop();
  for (auto& t : impl_->io_threads) t.join();
  impl_->io_threads.clear();
  beast::error_code ignored;
  impl_->acceptor->close(ignored);
}

void ServeShell::Stop() {
  StopServing();
  std::lock_guard lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Calls still running finish; their answers go nowhere (I/O has stopped).
  impl_->pool.Shutdown();
  // Connections dropped with the context below may still hold answers; their release must not
  // reach for the timer.
  impl_->trim_off.store(true);
  impl_->trim_timer.reset();
  impl_->accept_retry.reset();
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

int RunServe(Dispatcher& dispatcher, const ServeOptions& options,
             const std::function<void()>& startup, const std::function<void()>& shutdown,
             std::ostream& out, std::ostream& err) {
  BlockTerminationSignals();
  // Large answers (snapshots of big logs) come straight from the system and go straight
  // back when freed, instead of raising the allocator's threshold and staying in its heaps.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  auto shell = ServeShell::Listen(dispatcher, options);
  if (!shell.ok()) {
    err << tw::NowLogPrefix() << shell.message() << std::endl;
    return 1;
  }
  if (startup) startup();
  (*shell)->Start();
  out << "Tarnwick serving at " << (*shell)->Url() << std::endl;

  (void)WaitForTerminationSignal();
  // Same order as closing the window: no more calls come in, then the app shuts down, which
  // also releases calls that wait on a connection.
  (*shell)->StopServing();
  if (shutdown) shutdown();
  (*shell)->Stop();
  return 0;
}

}  // namespace tw::app
