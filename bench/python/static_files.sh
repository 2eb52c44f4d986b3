#!/usr/bin/env bash
# Static files and compression side by side: Ombrel (through `ombrel run`,
# and its native server from build/bench) beside Starlette on uvicorn and
# Granian's static route.
#
#   bench/python/static_files.sh [static_files.py options]   (--help lists them)
#
# Uses the project as built in .venv (it does not build it; bench/native.sh
# builds build/bench), prepares the peers' venv in bench/.venv like run.sh,
# then runs bench/python/static_files.py in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "static_files: $tool is missing" >&2; exit 1; }
done

source bench/python/peers_venv.sh

ulimit -n "$(ulimit -Hn)"
exec "$VENV/bin/python" bench/python/static_files.py "$@"
