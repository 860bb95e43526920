// tarnwick-mcp: the console MCP server for protocol package development.
#include <cstdio>
#include <cstring>

#include "protocol/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-version") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("tarnwick-mcp engine %s\n", tw::protocol::kEngineVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "tarnwick-mcp: the MCP server is not built yet; only -version works\n");
  return 2;
}
