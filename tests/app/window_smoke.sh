#!/usr/bin/env bash
# The native window end to end under a virtual display: brelmont starts with a fresh
# configuration directory, the page calls bound methods through the window's binding and
# shows the answers, a screenshot is kept for inspection, the window closes, and shut-down
# must have disconnected every session before a clean exit.
# Usage: window_smoke.sh <path to brelmont> <screenshot directory>
set -uo pipefail
bin="${1:?usage: window_smoke.sh <brelmont> <screenshot dir>}"
shots="${2:?usage: window_smoke.sh <brelmont> <screenshot dir>}"
xvfb=(xvfb-run -a -s "-screen 0 1600x1000x24")

fail() {
  echo "window smoke: FAIL: $*" >&2
  echo "--- output" >&2
  cat "$out" >&2
  exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
out="$work/out.txt"
touch "$out"

# A build without the window (no WebKitGTK) has nothing to test here.
if ! NO_AT_BRIDGE=1 "${xvfb[@]}" "$bin" --has-window >/dev/null 2>&1; then
  echo "window smoke: this build has no window; skipped"
  exit 77
fi

mkdir -p "$shots"
rm -f "$shots/window.png" "$shots/brelmont.log" "$shots/instructions.json"
config="$work/config/brelmont"
BRELMONT_CONFIG_DIR="$config" BRELMONT_WINDOW_SMOKE="$(cd "$shots" && pwd)" NO_AT_BRIDGE=1 \
  timeout 180 "${xvfb[@]}" "$bin" >"$out" 2>"$work/err.txt"
status=$?
cat "$work/err.txt" >>"$out"
[ "$status" = 0 ] || fail "exit status $status"

grep -qF 'window smoke: session-1 connected, 2 records, last "hello window"' "$out" ||
  fail "the page did not get the bound methods' answers"
grep -qF 'unknown {"error":"unknown method NoSuchMethod"}' "$out" ||
  fail "an unknown method did not answer with its error"
grep -qF 'storage ""' "$out" || fail "window.tarnwick.call did not answer"
abs="$(cd "$shots" && pwd)"
grep -qF "saved {\"result\":\"$abs/brelmont.log\"}" "$out" || fail "SaveLog through the native dialog"
grep -qF "exported {\"result\":\"$abs/instructions.json\"}" "$out" || fail "ExportSequence through the native dialog"
# The page prints objects with their keys in the engine's order: check the values one by one.
imported="$(sed -n 's/.*; imported \(.*\); page .*/\1/p' "$out")"
for want in '"text":"AT+TEMP?"' '"format":"text"' '"encoding":"ascii"' '"lineEnding":"crlf"' \
  '"delayMS":5'; do
  case "$imported" in *"$want"*) ;; *) fail "ImportSequence through the native dialog: no $want" ;; esac
done
grep -qF '"text": "hello window"' "$abs/brelmont.log" || fail "the saved log lacks the sent text"
grep -qxF 'window smoke: after shutdown: session-1 disconnected' "$out" ||
  fail "shut-down did not disconnect the session"
grep -qF '"name": "window smoke"' "$config/connections.json" 2>/dev/null ||
  fail "the created session was not saved"

png="$shots/window.png"
[ -f "$png" ] || fail "no screenshot"
[ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "screenshot is not a PNG"
[ "$(stat -c %s "$png")" -gt 2000 ] || fail "screenshot is too small"
echo "window smoke: passed; screenshot $png"
