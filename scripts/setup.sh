#!/usr/bin/env bash
# Idempotent set-up: installs the Debian packages the build and tests need (only
# when missing) and the npm packages of the folders that have a lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-jsonschema
  libglib2.0-dev dbus python3-dbus python3-gi
  chromium fonts-symbola fonts-noto-cjk
  libwebkit2gtk-4.1-dev xvfb xauth
  clang-format-14 clang-14
)
[ "${SETUP_FUZZ:-0}" = 1 ] && pkgs+=(libclang-rt-14-dev)

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq </dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

for dir in frontend tests/e2e; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund </dev/null)
    fi
  fi
done
