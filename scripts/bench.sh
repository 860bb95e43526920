#!/usr/bin/env bash
# Runs every benchmark binary and any timed comparison script.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
shopt -s nullglob
for b in "$build"/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in bench/*.sh; do
  echo "== $s"
  bash "$s" "$build"
done
