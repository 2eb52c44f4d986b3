#!/usr/bin/env bash
# The side-by-side benchmark in one command: Ombrel's example routes beside
# Starlette/uvicorn, FastAPI/uvicorn, Granian (raw RSGI), Starlette/Granian and
# socketify, each in its own process, each driven by wrk on loopback.
#
#   bench/python/run.sh [--no-setup] [bench.py options]   (--help lists them)
#
# First brings the project up to date with scripts/setup.sh (skip it with
# --no-setup), then prepares the peers' own venv in bench/.venv from
# bench/python/requirements.txt, then runs bench/python/bench.py in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "${1:-}" = "--no-setup" ]; then
  shift
else
  scripts/setup.sh
fi

if ! command -v wrk >/dev/null; then
  echo "bench: wrk is missing: scripts/setup.sh installs it (Debian package wrk)" >&2
  exit 1
fi

source bench/python/peers_venv.sh

exec "$VENV/bin/python" bench/python/bench.py "$@"
