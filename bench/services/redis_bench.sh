#!/usr/bin/env bash
# The redis cache driver beside redis-py with hiredis (redis_bench.py): makes
# sure the peers' venv (bench/.venv, with redis and hiredis) is there first.
#
#   bench/services/redis_bench.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/../.."
source bench/python/peers_venv.sh
exec .venv/bin/python bench/services/redis_bench.py "$@"
