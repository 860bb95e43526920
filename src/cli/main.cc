// tarnwick-mcp: the offline protocol-development tools over MCP on standard input and output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/config_dir.h"
#include "cli/flags.h"
#include "cli/interrupt.h"
#include "mcp/stdio.h"
#include "mcp/tool_server.h"
#include "store/store.h"

namespace {

// Runs the program; an error ends it with code 1 unless the interrupt caused it.
tw::Status Run(int argc, char** argv, const tw::CancelToken& interrupt) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tw::Result<tw::cli::Options> options = tw::cli::ParseFlags(args);
  if (!options.ok()) {
    // The parser reports its error and the usage; the error itself ends the run below.
    if (options.message() != "flag: help requested")
      std::fprintf(stderr, "%s\n", options.message().c_str());
    std::fprintf(stderr, "%s", tw::cli::Usage().c_str());
    return options.error();
  }
  if (options->version) {
    std::printf("tarnwick-mcp %s (offline protocol packages)\n", tw::mcp::kServerVersion);
    std::fflush(stdout);
    return {};
  }
  if (!options->positional.empty()) return tw::Error("positional arguments are not supported");
  std::string workspace = options->workspace;
  if (workspace.empty()) {
    tw::Result<std::string> base = tw::cli::UserConfigDir();
    if (!base.ok()) return base.error();
    workspace = *base + "/brelmont/protocol-packages";
  }
  tw::store::Result<std::unique_ptr<tw::store::Store>> opened = tw::store::Store::New(workspace);
  if (!opened.ok()) return tw::Error(opened.message());
  std::unique_ptr<tw::store::Store> store = std::move(*opened);
  tw::Status run;
  {
    auto server = tw::mcp::NewServer(std::make_shared<tw::mcp::StoreAdapter>(*store));
    run = tw::mcp::RunStdio(*server, STDIN_FILENO, STDOUT_FILENO, interrupt);
  }
  tw::Status closed = store->Close();
  if (!run.ok()) return run;
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must not kill the process while a response is written.
  signal(SIGPIPE, SIG_IGN);
  tw::cli::InterruptWatcher interrupt;
  tw::Status st = Run(argc, argv, interrupt.token());
  if (st.ok() || interrupt.Fired()) return 0;
  std::fprintf(stderr, "%s\n", st.message().c_str());
  return 1;
}
