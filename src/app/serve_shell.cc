// The only translation unit that includes Boost.Beast: it is slow to compile.
#include "app/serve_shell.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "base/crypto.h"
#include "base/json_writer.h"

namespace tw::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr uint32_t kHeaderLimit = 16 * 1024;
// How long a connection we are closing may keep sending (a refused upload) before we drop it;
// reading it out lets the client see our answer instead of a reset.
constexpr std::chrono::milliseconds kLingerTime{2000};
constexpr size_t kTokenBytes = 32;

// A pool that grows when every worker is busy, up to a maximum; workers live until Shutdown.
class CallPool {
 public:
  explicit CallPool(size_t max_threads) : max_(max_threads == 0 ? 1 : max_threads) {}
  ~CallPool() { Shutdown(); }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    queue_.push_back(std::move(task));
    if (queue_.size() > idle_ && threads_.size() < max_) threads_.emplace_back([this] { Work(); });
    cv_.notify_one();
  }

  // Runs what is queued, then joins every worker.
  void Shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

std::string ErrorJson(std::string_view text) {
  JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return w.Take();
}

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

struct ServeShellImpl {
  ServeShellImpl(Dispatcher& d, const ServeOptions& o)
      : dispatcher(d), options(o), pool(o.max_call_threads) {}

  void Accept();
  std::string HandleCall(const std::string& body);

  // Stop() destroys the I/O objects, which drops every connection still held by a pending
  // handler; the acceptor and the timer go before the context they belong to.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor{std::in_place, *ioc};
  std::optional<asio::steady_timer> accept_retry{std::in_place, *ioc};
  Dispatcher& dispatcher;
  ServeOptions options;
  std::string token;
  uint16_t port = 0;
  std::string host_ip, host_name, origin_ip, origin_name;
  std::vector<std::thread> io_threads;
  std::mutex stop_mu;
  bool started = false;
  bool serving_stopped = false;
  bool stopped = false;
  CallPool pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, ServeShellImpl& shell)
      : stream_(std::move(socket)), shell_(shell) {}

  void Start() {
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Connection::ReadHeader, shared_from_this()));
  }

 private:
  using Response = http::response<http::string_body>;

  void ReadHeader() {
    head_ = false;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body limit is applied once the header has passed the checks (OnHeader).
    parser_->body_limit(boost::none);
    stream_.expires_after(shell_.options.io_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) {
      if (ec == http::error::header_limit)
        return Refuse(http::status::request_header_fields_too_large, "request header too large");
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message)
        return Refuse(http::status::bad_request, "malformed request");
      return Close();
    }
    const auto& req = parser_->get();
    version_ = req.version();
    head_ = req.method() == http::verb::head;

    // Host and Origin first, for every path: a page from another site reaching us through a
    // rebound DNS name or a cross-site request gets nothing, not even the front end.
    if (!HostAllowed(req)) return Refuse(http::status::forbidden, "forbidden host");
    if (!OriginAllowed(req)) return Refuse(http::status::forbidden, "forbidden origin");

    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/api/call") {
      if (req.method() != http::verb::post) return RefuseMethod("POST");
      if (!Authorized(req)) return Refuse(http::status::unauthorized, "missing or wrong token");
      if (parser_->content_length() && *parser_->content_length() > shell_.options.max_body)
        return RefuseTooLarge();
      if (auto expect = req.find(http::field::expect);
          expect != req.end() && beast::iequals(expect->value(), "100-continue"))
        return SendContinue();
      return ReadBody();
    }
    if (path == "/api/methods") {
      if (req.method() != http::verb::get) return RefuseMethod("GET");
      if (!Authorized(req)) return Refuse(http::status::unauthorized, "missing or wrong token");
      JsonWriter w;
      w.BeginObject().Key("methods").BeginArray();
      for (const std::string& m : shell_.dispatcher.Methods()) w.String(m);
      w.EndArray().EndObject();
      return Send(http::status::ok, "application/json", w.Take(), CanKeepAlive());
    }
    const Asset* asset = path.starts_with("/api/") ? nullptr : FindAsset(path);
    if (asset == nullptr) return Refuse(http::status::not_found, "not found");
    if (req.method() != http::verb::get && !head_) return RefuseMethod("GET, HEAD");
    Send(http::status::ok, asset->content_type, std::string(asset->bytes), CanKeepAlive());
  }

  bool HostAllowed(const http::request_header<>& req) const {
    if (req.count(http::field::host) != 1) return false;
    std::string_view host = req[http::field::host];
    return host == shell_.host_ip || host == shell_.host_name;
  }

  bool OriginAllowed(const http::request_header<>& req) const {
    size_t n = req.count(http::field::origin);
    if (n == 0) return true;
    if (n > 1) return false;
    std::string_view origin = req[http::field::origin];
    return origin == shell_.origin_ip || origin == shell_.origin_name;
  }

  bool Authorized(const http::request_header<>& req) const {
    if (req.count(http::field::authorization) != 1) return false;
    std::string_view value = req[http::field::authorization];
    constexpr std::string_view kScheme = "Bearer ";
    if (value.size() < kScheme.size() || !beast::iequals(value.substr(0, kScheme.size()), kScheme))
      return false;
    return ConstantTimeEqual(value.substr(kScheme.size()), shell_.token);
  }

  // A request whose body we have not read (or will not read) ends the connection after the
  // answer: what follows on the wire is not the start of a next request.
  bool CanKeepAlive() const {
    const auto& req = parser_->get();
    bool has_body =
        parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    return req.keep_alive() && (parser_->is_done() || !has_body);
  }

  void SendContinue() {
    auto res =
        std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
    stream_.expires_after(shell_.options.io_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
  }

  void ReadBody() {
    // Chunked bodies are held to the limit while they arrive; a declared length was checked.
    parser_->body_limit(shell_.options.max_body);
    stream_.expires_after(shell_.options.io_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    if (ec == http::error::body_limit) return RefuseTooLarge();
    if (ec) return Close();
    bool keep_alive = parser_->get().keep_alive();
    // The call may take long (opening a port): it runs on the pool, never on an I/O thread,
    // and its answer comes back to this connection's strand.
    shell_.pool.Submit([self = shared_from_this(), body = std::move(parser_->get().body()),
                        keep_alive]() mutable {
      std::string out = self->shell_.HandleCall(body);
      body = std::string();
      asio::post(self->stream_.get_executor(), [self, out = std::move(out), keep_alive]() mutable {
        self->Send(http::status::ok, "application/json", std::move(out), keep_alive);
      });
    });
  }

  void RefuseTooLarge() { Refuse(http::status::payload_too_large, "request body exceeds 10 MiB"); }

  void RefuseMethod(std::string_view allow) {
    Send(http::status::method_not_allowed, "application/json", ErrorJson("method not allowed"),
         CanKeepAlive(), allow);
  }

  void Refuse(http::status status, std::string_view text) {
    bool keep_alive = parser_ && parser_->is_header_done() && CanKeepAlive();
    Send(status, "application/json", ErrorJson(text), keep_alive);
  }

  void Send(http::status status, std::string_view content_type, std::string body, bool keep_alive,
            std::string_view allow = {}) {
    auto res = std::make_shared<Response>(status, version_ ? version_ : 11);
    res->set(http::field::content_type, content_type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    if (status == http::status::unauthorized) res->set(http::field::www_authenticate, "Bearer");
    if (!allow.empty()) res->set(http::field::allow, allow);
    size_t length = body.size();
    res->body() = std::move(body);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    if (head_) {
      res->body().clear();
      res->content_length(length);
    }
    stream_.expires_after(shell_.options.io_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive](beast::error_code ec, size_t) {
                        if (ec) return self->Close();
                        if (keep_alive) return self->ReadHeader();
                        self->Linger();
                      });
  }

  // Half-closes and reads out whatever the client still sends, for a short while, so that
  // a client still uploading a refused body reads our answer rather than a reset.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  ServeShellImpl& shell_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool head_ = false;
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
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), *this)->Start();
    Accept();
  });
}

std::string ServeShellImpl::HandleCall(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value request = boost::json::parse(body, ec);
  if (ec) return ErrorJson("invalid request body: " + ec.message());
  const boost::json::object* obj = request.if_object();
  if (obj == nullptr) return ErrorJson("invalid request body: expected a JSON object");
  const boost::json::value* method = obj->if_contains("method");
  if (method == nullptr || !method->is_string())
    return ErrorJson("invalid request body: \"method\" must be a string");
  static const boost::json::array kNoArgs;
  const boost::json::array* args = &kNoArgs;
  if (const boost::json::value* a = obj->if_contains("args")) {
    args = a->if_array();
    if (args == nullptr) return ErrorJson("invalid request body: \"args\" must be an array");
  }
  CallResult result;
  try {
    result = dispatcher.Call(std::string_view(method->get_string()), *args);
  } catch (const std::exception& e) {
    return ErrorJson(std::string("internal error: ") + e.what());
  } catch (...) {
    return ErrorJson("internal error");
  }
  JsonWriter w;
  w.BeginObject();
  if (result.ok)
    w.Key("result").Raw(result.json.empty() ? std::string_view("null") : result.json);
  else
    w.Key("error").String(result.error);
  w.EndObject();
  return w.Take();
}

ServeShell::ServeShell(std::unique_ptr<ServeShellImpl> impl) : impl_(std::move(impl)) {}

ServeShell::~ServeShell() { Stop(); }

Result<std::unique_ptr<ServeShell>> ServeShell::Listen(Dispatcher& dispatcher,
                                                       const ServeOptions& options) {
  auto impl = std::make_unique<ServeShellImpl>(dispatcher, options);
  Result<std::string> random = RandomBytes(kTokenBytes);
  if (!random.ok()) return Wrap("make token", random.error());
  impl->token = Base64Url(*random);

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen on 127.0.0.1:" + std::to_string(options.port) + ": " + ec.message());
  impl->port = impl->acceptor->local_endpoint().port();
  std::string p = std::to_string(impl->port);
  impl->host_ip = "127.0.0.1:" + p;
  impl->host_name = "localhost:" + p;
  impl->origin_ip = "http://" + impl->host_ip;
  impl->origin_name = "http://" + impl->host_name;
  return std::unique_ptr<ServeShell>(new ServeShell(std::move(impl)));
}

uint16_t ServeShell::port() const { return impl_->port; }
const std::string& ServeShell::token() const { return impl_->token; }
std::string ServeShell::Url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#token=" + impl_->token;
}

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
  impl_->accept_retry.reset();
  impl_->acceptor.reset();
  impl_->ioc.reset();
}

void BlockTerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int RunServe(Dispatcher& dispatcher, const ServeOptions& options,
             const std::function<void()>& startup, const std::function<void()>& shutdown,
             std::ostream& out, std::ostream& err) {
  BlockTerminationSignals();
  auto shell = ServeShell::Listen(dispatcher, options);
  if (!shell.ok()) {
    err << LogPrefix() << shell.message() << std::endl;
    return 1;
  }
  if (startup) startup();
  (*shell)->Start();
  out << "Tarnwick serving at " << (*shell)->Url() << std::endl;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Same order as closing the window: no more calls come in, then the app shuts down, which
  // also releases calls that wait on a connection.
  (*shell)->StopServing();
  if (shutdown) shutdown();
  (*shell)->Stop();
  return 0;
}

}  // namespace tw::app
