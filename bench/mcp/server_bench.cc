// In-process cost of answering MCP requests, without the stdio transport.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "base/json_writer.h"
#include "mcp/tool_server.h"

namespace {

std::string Example(const char* name) {
  std::ifstream f(std::string(TW_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_ToolsList(benchmark::State& state) {
  auto server = tw::mcp::NewServer(nullptr);
  const std::string msg = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}";
  // Each call gets a default-constructed CancelToken.
  for (auto _ : state) benchmark::DoNotOptimize(server->Handle(msg, tw::CancelToken()));
}
BENCHMARK(BM_ToolsList);

// Builds the tools/call request once and answers it repeatedly; args must already be JSON object
// text, since it is spliced in verbatim.
void ToolCall(benchmark::State& state, const char* tool, const std::string& args) {
  auto server = tw::mcp::NewServer(nullptr);
  const std::string msg =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" +
      std::string(tool) + "\",\"arguments\":" + args + "}}";
  for (auto _ : state) benchmark::DoNotOptimize(server->Handle(msg, tw::CancelToken()));
  // Bytes processed are the request message size times the iterations, not the size of any answer.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_ValidateZolva(benchmark::State& state) {
  std::string args = "{\"pkgJSON\":";
  // The package text is appended as an escaped JSON string, so it arrives as the string value of
  // pkgJSON.
  tw::AppendJsonString(args, Example("zolva.json"));
  ToolCall(state, "validate_plugin", args + "}");
}
BENCHMARK(BM_ValidateZolva);

void BM_TestZolva(benchmark::State& state) {
  std::string args = "{\"pkgJSON\":";
  tw::AppendJsonString(args, Example("zolva.json"));
  // The fixtures file is embedded the same way, as a second string argument.
  args += ",\"fixturesJSON\":";
  tw::AppendJsonString(args, Example("zolva.fixtures.json"));
  ToolCall(state, "test_plugin", args + "}");
}
BENCHMARK(BM_TestZolva);

}  // namespace
