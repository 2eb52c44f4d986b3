#!/usr/bin/env bash
# Installs everything this project needs on a fresh Debian 12 machine, then
# builds the package into .venv. Quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config python3-dev python3-venv
  libboost1.81-dev nlohmann-json3-dev libgtest-dev wrk curl
  libhiredis-dev libssl-dev redis-server openssl
  chromium chromium-driver
  clang libfuzzer-14-dev
  zlib1g-dev libbrotli-dev libzstd-dev
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PYTHON=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ] || [ requirements-build.txt -nt "$stamp" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi

# Builds incrementally in build/<wheel tag> (see pyproject.toml).
source scripts/ccache_env.sh
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
