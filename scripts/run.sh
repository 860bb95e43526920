#!/usr/bin/env bash
# Starts brelmont: in its window when a display is there and the build can open it
# (brelmont --has-window), otherwise as the browser bridge (--serve), which prints the address
# to open.
# Usage: scripts/run.sh <path to brelmont> [extra arguments, e.g. --port 8080 for --serve]
set -euo pipefail
bin="${1:?usage: scripts/run.sh <path to brelmont> [arguments]}"
shift
[ -x "$bin" ] || { echo "run.sh: $bin is not built" >&2; exit 1; }
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && "$bin" --has-window 2>/dev/null; then
  exec "$bin"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "The display cannot be opened (or this build has no window): serving the front end to a browser." >&2
else
  echo "No display: serving the front end to a browser." >&2
fi
exec "$bin" --serve "$@"
