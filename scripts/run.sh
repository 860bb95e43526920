#!/usr/bin/env bash
# Starts brelmont: in its window when a display is there, otherwise as the browser bridge.
set -euo pipefail
bin="$1"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && "$bin" --has-window 2>/dev/null; then
  exec "$bin"
fi
echo "No display (or no window shell in this build): serving the front end to a browser."
exec "$bin" --serve
