// The browser bridge: serves the front end and the bound methods to a local browser over
// HTTP on 127.0.0.1, guarded by a per-start bearer token and Host/Origin checks. The rules
// (what each request is answered) live in serve_routes.h, the threads that run the calls in
// call_pool.h; this is the connection I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/call_pool.h"
#include "app/dispatcher.h"
#include "app/serve_signals.h"
#include "base/result.h"

namespace tw::app {

struct ServeShellImpl;

struct ServeOptions {
  uint16_t port = 0;  // 0: the system picks a free port
  size_t max_body = 10 * 1024 * 1024;
  // A new connection must send its whole first request header within header_timeout; a
  // kept-alive connection may wait idle_timeout for its next request, which must then be
  // whole within header_timeout of its first byte.
  std::chrono::milliseconds header_timeout{5000};
  std::chrono::milliseconds idle_timeout{10000};
  // Budget for reading one request's body, and for each step of writing an answer: a client
  // that takes no more of the answer for this long is cut off.
  std::chrono::milliseconds io_timeout{10000};
  int io_threads = 2;
  // Open connections at most; 0: a quarter of the file-descriptor limit, at most 512. A new
  // connection beyond it closes the oldest one that is idle or still sending its header, or
  // is answered 503 when none is.
  size_t max_connections = 0;
  // Call answers made and not yet written, all connections together. Past it, connections
  // that have taken nothing of their answer for a second are cut off to make room, and an
  // answer that still does not fit is replaced by an error text.
  size_t max_answer_bytes = 256 * 1024 * 1024;
  // Bound methods run on the call pool's lanes, so a slow method (a serial port that takes
  // its time, a device that takes no data) never holds up the user's other requests.
  CallPoolOptions calls;
};

class ServeShell {
 public:
  // Binds 127.0.0.1:<port> and makes a fresh token. Nothing is served before Start().
  static Result<std::unique_ptr<ServeShell>> Listen(Dispatcher& dispatcher,
                                                    const ServeOptions& options = {});
  ~ServeShell();  // Stop()s

  uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/#token=<token>
  std::string Url() const;

  void Start();
  // Stops all network activity at once (open connections are dropped). Idempotent.
  void StopServing();
  // StopServing, then waits for bound-method calls still running. Idempotent.
  void Stop();

  // Open connections now (tests).
  size_t OpenConnections() const;

 private:
  explicit ServeShell(std::unique_ptr<ServeShellImpl> impl);
  std::unique_ptr<ServeShellImpl> impl_;
};

// The whole serve mode: listens, calls startup, prints the one URL line to out and flushes,
// serves until SIGINT or SIGTERM, stops serving, calls shutdown and waits for running calls.
// Returns the exit status: 0, or 1 when it could not listen (the error is written to err
// with a date and time prefix; startup and shutdown are then not called).
int RunServe(Dispatcher& dispatcher, const ServeOptions& options,
             const std::function<void()>& startup, const std::function<void()>& shutdown,
             std::ostream& out, std::ostream& err);

}  // namespace tw::app
