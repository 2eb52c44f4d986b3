#!/usr/bin/env bash
# WebSockets side by side (bench/python/websockets_bench.py): builds the
# native load generator build/ws_load from bench/native/ws_load.cpp, prepares
# the peers' venv like bench/python/run.sh, raises the open-file limit, runs.
#
#   bench/websockets.sh [--repeat 3] [--seconds 5] [--only ombrel socketify] [--skip idle]
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build
if [ ! -x build/ws_load ] || [ bench/native/ws_load.cpp -nt build/ws_load ]; then
  g++ -O2 -std=c++20 -Wall -Wextra bench/native/ws_load.cpp -o build/ws_load -lpthread
fi
source bench/python/peers_venv.sh
ulimit -n "$(ulimit -Hn)"
exec "$VENV/bin/python" bench/python/websockets_bench.py "$@"
