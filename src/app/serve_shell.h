// The browser bridge: serves the front end and the bound methods to a local browser over
// HTTP on 127.0.0.1, guarded by a per-start bearer token and Host/Origin checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "base/result.h"

namespace tw::app {

struct ServeShellImpl;

struct ServeOptions {
  uint16_t port = 0;  // 0: the system picks a free port
  size_t max_body = 10 * 1024 * 1024;
  // Budget for reading one request's header, or its body, or writing one response; an idle
  // keep-alive connection is closed after it too.
  std::chrono::milliseconds io_timeout{30000};
  int io_threads = 2;
  // Bound methods run on a pool that grows up to this many threads, so a slow method
  // (a serial port that takes its time to open) never holds up other requests.
  size_t max_call_threads = 64;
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

 private:
  explicit ServeShell(std::unique_ptr<ServeShellImpl> impl);
  std::unique_ptr<ServeShellImpl> impl_;
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started after it, so
// that RunServe can wait for them whichever thread they are aimed at. Call it first in main,
// before any thread exists.
void BlockTerminationSignals();

// The whole serve mode: listens, calls startup, prints the one URL line to out and flushes,
// serves until SIGINT or SIGTERM, stops serving, calls shutdown and waits for running calls.
// Returns the exit status: 0, or 1 when it could not listen (the error is written to err
// with a date and time prefix; startup and shutdown are then not called).
int RunServe(Dispatcher& dispatcher, const ServeOptions& options,
             const std::function<void()>& startup, const std::function<void()>& shutdown,
             std::ostream& out, std::ostream& err);

}  // namespace tw::app
