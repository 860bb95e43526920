// The in-app MCP endpoint over real HTTP on 127.0.0.1: eight concurrent keep-alive clients,
// each sending its next request as soon as the previous answer is in. Reported: requests per
// second of tools/list, and latency percentiles of validate_plugin (where at most two tool
// operations run at once and the rest are answered BUSY at once, as the gate says).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../../tests/app/http_client.h"
#include "app/mcp_http_server.h"
#include "base/json_writer.h"
#include "mcp/tool_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// Number of client threads Drive starts, each on its own connection; it also sizes the per-client
// latency vectors.
constexpr int kClients = 8;
// The same value goes into the server's config and into every request's Authorization header.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

std::string Example(const char* name) {
  std::ifstream f(std::string(TW_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Owns one running server for a whole benchmark: the constructor starts serving on a background
// thread and the destructor stops it, so each benchmark function makes one Endpoint and reuses it
// across iterations.
struct Endpoint {
  Endpoint() {
    // Port 0 leaves the choice of port to the system; Request and the client connections read it
    // back through server->port().
    auto listened = tw::app::mcpHTTPServer::Listen(0);
    server = std::move(listened.value());
    service = tw::WithCancel(tw::CancelToken::Background());
    tw::app::mcpHTTPConfig config;
    config.token = kToken;
    config.service = service.token;
    // Two separate gates: the config's budget gets 8, equal to kClients, while the MCP server gets
    // its own Gate of 2, so with eight clients calling validate_plugin the surplus calls come back
    // as BUSY answers that Drive counts.
    config.budget = std::make_shared<tw::mcp::Gate>(8);
    config.mcp = tw::mcp::NewHTTPServer(nullptr, service.token, std::make_shared<tw::mcp::Gate>(2));
    // The lambda copies config, so the thread does not depend on the constructor's local; Serve's
    // result is discarded.
    thread = std::thread([this, config] { (void)server->Serve(config); });
  }
  // The service token is cancelled before Shutdown, and the thread is joined last because it stays
  // inside Serve until the server stops.
  ~Endpoint() {
    service.cancel();
    (void)server->Shutdown(Clock::now() + std::chrono::seconds(2));
    server->Close();
    thread.join();
  }
  // A complete raw HTTP/1.1 POST with Content-Length taken from the body; Drive builds it once and
  // sends the same bytes for every request.
  std::string Request(const std::string& body) const {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
           "\r\nAuthorization: Bearer " + kToken +
           "\r\nContent-Type: application/json\r\nAccept: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  std::unique_ptr<tw::app::mcpHTTPServer> server;
  tw::CancelSource service;
  std::thread thread;
};

struct Run {
  double seconds = 0;
  std::vector<double> latencies;  // microseconds
  // Responses whose text contains "BUSY" in quotes.
  int64_t busy = 0;
  // Failed sends plus responses lacking " 200 "; a BUSY answer with status 200 counts only in
  // busy.
  int64_t failed = 0;
};

// Each client sends `perClient` requests back to back on one connection.
Run Drive(const Endpoint& e, const std::string& body, int perClient) {
  std::string request = e.Request(body);
  // One vector per client lets each thread append without a lock; they are merged only after every
  // thread has joined.
  std::vector<std::vector<double>> lat(kClients);
  std::atomic<int64_t> busy{0}, failed{0};
  std::vector<std::thread> clients;
  auto start = Clock::now();
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      tw::testing::RawConn conn(e.server->port());
      for (int i = 0; i < perClient; ++i) {
        auto t0 = Clock::now();
        // A failed send counts once and ends that client's loop, so its remaining requests are
        // neither sent nor timed.
        if (!conn.Send(request)) {
          failed++;
          return;
        }
        std::string raw = conn.ReadResponse();
        // Latency spans the send and the full read of the answer, in microseconds.
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (raw.find(" 200 ") == std::string::npos) failed++;
        if (raw.find("\"BUSY\"") != std::string::npos) busy++;
      }
    });
  for (auto& t : clients) t.join();
  Run r;
  // The elapsed time includes starting the threads and opening the connections.
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& l : lat) r.latencies.insert(r.latencies.end(), l.begin(), l.end());
  // Sorted so that Percentile can index directly.
  std::sort(r.latencies.begin(), r.latencies.end());
  r.busy = busy;
  r.failed = failed;
  return r;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void Report(benchmark::State& state, const Run& r) {
  // n counts answers actually read, not requests attempted, so an abandoned client lowers it.
  double n = static_cast<double>(r.latencies.size());
  state.counters["req_per_s"] = n / r.seconds;
  state.counters["p50_us"] = Percentile(r.latencies, 0.50);
  state.counters["p99_us"] = Percentile(r.latencies, 0.99);
  state.counters["busy_pct"] = n > 0 ? 100.0 * static_cast<double>(r.busy) / n : 0;
  state.counters["failed"] = static_cast<double>(r.failed);
}

void BM_HTTPToolsList8Clients(benchmark::State& state) {
  Endpoint e;
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  Run last;
  // Each of the three iterations sends 8 × 2000 = 16000 requests; only the last iteration's Run is
  // reported.
  for (auto _ : state) last = Drive(e, body, 2000);
  Report(state, last);
}
BENCHMARK(BM_HTTPToolsList8Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HTTPValidatePlugin8Clients(benchmark::State& state) {
  Endpoint e;
  tw::JsonWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Int(1).Key("method").String("tools/call");
  w.Key("params").BeginObject().Key("name").String("validate_plugin").Key("arguments");
  // The whole package file goes in as one JSON string value, so the writer escapes it.
  w.BeginObject().Key("pkgJSON").String(Example("binary.json")).EndObject().EndObject();
  w.EndObject();
  std::string body = w.Take();
  Run last;
  // 8 × 500 = 4000 validate_plugin calls per iteration.
  for (auto _ : state) last = Drive(e, body, 500);
  Report(state, last);
}
BENCHMARK(BM_HTTPValidatePlugin8Clients)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
