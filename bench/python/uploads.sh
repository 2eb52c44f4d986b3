#!/usr/bin/env bash
# Form bodies side by side: Ombrel's upload routes beside Starlette's
# request.form() (python-multipart) on uvicorn: a 1 GiB file, 25 MB files one
# after the other, a 20-field urlencoded form under wrk, and a 1 GiB body to a
# path without a route.
#
#   bench/python/uploads.sh [uploads.py options]   (--help lists them)
#
# Uses the project as built in .venv (it does not build it), prepares the
# peers' venv in bench/.venv from bench/python/requirements.txt like run.sh,
# then runs bench/python/uploads.py in it.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v wrk >/dev/null; then
  echo "uploads: wrk is missing: scripts/setup.sh installs it (Debian package wrk)" >&2
  exit 1
fi

source bench/python/peers_venv.sh

exec "$VENV/bin/python" bench/python/uploads.py "$@"
