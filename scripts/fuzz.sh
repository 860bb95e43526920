#!/usr/bin/env bash
# Runs each libFuzzer target for FUZZ_SECONDS (default 60) on a scratch copy of its seed
# corpus. Usage: scripts/fuzz.sh <build dir configured with -DTARNWICK_FUZZ=ON>
set -uo pipefail

build=${1:?usage: scripts/fuzz.sh <build dir>}
build=$(cd "$build" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
scratch="$build/fuzz-work"
status=0
# Undefined behaviour counts as a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

run() {
  local name=$1
  shift
  local dir="$scratch/$name"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp "$@" "$dir/corpus/"
  echo "== $name: ${seconds}s"
  # Inputs are bounded by the engine's own limits; memory per input stays far below these.
  if ! "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -malloc_limit_mb=512 -max_len=300000 -len_control=100 -dict="$root/fuzz/engine.dict" \
      -artifact_prefix="$dir/artifacts/" -print_final_stats=1 "$dir/corpus"; then
    echo "== $name FAILED; reproducer in $dir/artifacts/" >&2
    status=1
  fi
}

run compile_fuzz "$root/examples/binary.json" "$root/examples/zolva.json"
run fixtures_fuzz "$root/examples/binary.fixtures.json" "$root/examples/zolva.fixtures.json"
run replay_fuzz "$root/examples/binary.fixtures.json" "$root/examples/zolva.fixtures.json"
exit $status
