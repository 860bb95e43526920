#!/usr/bin/env bash
# Serial ingest against `head -c` on a raw pty (see serial_ingest.py); SERIAL_INGEST_RUNS sets
# the number of alternating runs (default 5).
set -euo pipefail
build="${1:-build-bench}"
exec python3 "$(dirname "$0")/serial_ingest.py" "$build/bin/brelmont" "${SERIAL_INGEST_RUNS:-5}"
