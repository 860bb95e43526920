#!/usr/bin/env bash
# Fails when any C++ file of the project differs from what clang-format-14 would write
# (.clang-format: Google style, 100 columns). Fix with: clang-format-14 -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$fmt" ] || { echo "check_format: clang-format-14 is not installed" >&2; exit 1; }
mapfile -t files < <(find src tests bench fuzz \( -name '*.cc' -o -name '*.h' \) -type f \
  -not -path '*/node_modules/*' | sort)
bad=0
for f in "${files[@]}"; do
  if ! "$fmt" --dry-run --Werror "$f" >/dev/null 2>&1; then
    echo "check_format: $f is not formatted (clang-format-14 -i $f)" >&2
    bad=1
  fi
done
exit $bad
