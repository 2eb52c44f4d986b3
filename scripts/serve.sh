#!/usr/bin/env bash
# Sets everything up, then serves the example application on 127.0.0.1:8000
# (or on the host and port given as arguments). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec .venv/bin/python examples/app.py "$@"
