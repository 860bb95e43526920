#!/usr/bin/env bash
# Black-box and browser tests against the built programs (Node's built-in test runner).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shopt -s nullglob
tests=(tests/e2e/*.test.mjs)
[ ${#tests[@]} -gt 0 ] || exit 0
TW_BUILD_DIR="$(cd "$build" && pwd)" node --test --test-concurrency=1 "${tests[@]}" </dev/null
