#!/usr/bin/env bash
# Streamed responses side by side: Ombrel beside Starlette / sse-starlette on
# uvicorn (event streams, a 1 GiB body, a client leaving an endless stream).
#
#   bench/python/streaming.sh [streaming.py options]   (--help lists them)
#
# Uses the project as built in .venv (it does not build it), prepares the
# peers' venv in bench/.venv from bench/python/requirements.txt like run.sh,
# raises the open-file limit, then runs bench/python/streaming.py in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v curl >/dev/null; then
  echo "streaming: curl is missing" >&2
  exit 1
fi

source bench/python/peers_venv.sh

ulimit -n "$(ulimit -Hn)"
exec "$VENV/bin/python" bench/python/streaming.py "$@"
