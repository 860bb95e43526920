#!/usr/bin/env bash
# Round trips of tarnwick-mcp over stdio (tools/list, validate_plugin on the zolva example).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
node bench/mcp/stdio_roundtrip.mjs "$build/bin/tarnwick-mcp" 500
