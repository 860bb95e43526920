#!/usr/bin/env bash
# Periodic demo sampling on both simulated devices at once, driven over the browser bridge:
# StartDemo every 50 ms for DEMO_BENCH_SECONDS (default 60) on an AT and a binary demo
# session. Prints the program's CPU use over the run (utime + stime from /proc) and each
# monitor's counters. Targets: no timeouts; CPU at most 2% of one core.
set -euo pipefail
build="${1:-build-bench}"
bin="$build/bin/brelmont"
seconds="${DEMO_BENCH_SECONDS:-60}"
interval=50
count=$((seconds * 1000 / interval))
[ -x "$bin" ] || { echo "demo_cpu: $bin not found" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

BRELMONT_CONFIG_DIR="$work/config" "$bin" --serve >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 150); do
  grep -q '^Tarnwick serving at ' "$work/out" 2>/dev/null && break
  sleep 0.1
done
line="$(head -n1 "$work/out")"
[[ "$line" =~ ^Tarnwick\ serving\ at\ (http://127\.0\.0\.1:[0-9]+)/#token=([A-Za-z0-9_-]{43})$ ]] ||
  { echo "demo_cpu: no URL line: $line $(cat "$work/err")" >&2; exit 1; }
origin="${BASH_REMATCH[1]}"
token="${BASH_REMATCH[2]}"

# call METHOD JSON-ARGS: prints the JSON answer.
call() {
  curl -sS --max-time 10 -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' \
    -d "{\"method\":\"$1\",\"args\":$2}" "$origin/api/call"
}
# result EXPR: evaluates a Python expression over the answer `r` read from stdin.
result() {
  python3 -c "import json,sys; a=json.load(sys.stdin); \
assert 'error' not in a, a['error']; r=a['result']; print($1)"
}
# CPU ticks (utime + stime) of the program; fields after the command name's ')'.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }

at="$(call CreateDemo '["sim-at"]' | result r)"
binary="$(call CreateDemo '["sim-binary"]' | result r)"
hz="$(getconf CLK_TCK)"

# Nothing but curl inside the measured window: Python's start-up is slow on a loaded machine.
start() {
  local answer
  answer="$(call StartDemo "[\"$1\",$interval,$count]")"
  [ "$answer" = '{"result":null}' ] || { echo "demo_cpu: StartDemo: $answer" >&2; exit 1; }
}
t0="$(date +%s.%N)"
c0="$(ticks)"
start "$at"
start "$binary"
sleep "$seconds"
c1="$(ticks)"
t1="$(date +%s.%N)"

# Let the last requests finish (their replies, or their deadlines) before reading the monitors.
for _ in $(seq 100); do
  running="$(call Snapshot '[]' | result 'sum(s["jobRunning"] for s in r["sessions"])')"
  [ "$running" = 0 ] && break
  sleep 0.1
done
sleep 0.5

fail=0
for id in "$at" "$binary"; do
  figures="$(call DemoState "[\"$id\"]" | result \
    '"requests={} responses={} timeouts={} crcErrors={} events={}".format(r["requests"], r["responses"], r["timeouts"], r["crcErrors"], len(r["events"]))')"
  kind="$(call Snapshot '[]' | result "[s['config']['kind'] for s in r['sessions'] if s['id']=='$id'][0]")"
  echo "demo_cpu: $kind: $figures"
  case "$figures" in *" timeouts=0 "*) ;; *) fail=1 ;; esac
done

python3 - "$t0" "$t1" "$c0" "$c1" "$hz" <<'PY'
import sys
t0, t1, c0, c1, hz = map(float, sys.argv[1:])
wall = t1 - t0
cpu = (c1 - c0) / hz
pct = 100 * cpu / wall
print(f"demo_cpu: wall {wall:.1f} s, cpu {cpu:.2f} s, {pct:.2f}% of one core "
      f"(target <= 2%: {'met' if pct <= 2 else 'NOT MET'})")
PY
if [ "$fail" = 1 ]; then
  echo "demo_cpu: timeouts seen (target: none)"
fi
