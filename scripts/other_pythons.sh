#!/usr/bin/env bash
# Proves the package on every other Python it claims (3.10 to 3.13) that
# this machine has: builds it, imports it, runs a short smoke test and
# stubtest. The full suite runs on the default interpreter (scripts/test.sh).
# Each interpreter gets its own venv in build/py<version>/ and, through the
# wheel tag, its own incremental build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

default_version=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
SMOKE=(
  tests/python/test_import.py
  "tests/python/test_serving.py::test_request_dictionary"
  "tests/python/test_serving.py::test_coroutine_handlers"
  "tests/python/test_serving.py::test_apps_in_reference_cycles_are_collected"
)

find_python() {
  local version=$1
  if command -v pyenv >/dev/null; then
    local installed
    installed=$(pyenv versions --bare 2>/dev/null | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -V | tail -1 || true)
    if [ -n "$installed" ]; then
      echo "$(pyenv root)/versions/$installed/bin/python$version"
      return
    fi
  fi
  command -v "python$version" || true
}

for version in 3.10 3.11 3.12 3.13; do
  [ "$version" = "$default_version" ] && continue
  python=$(find_python "$version")
  if [ -z "$python" ] || [ ! -x "$python" ]; then
    echo "other pythons: no Python $version on this machine, skipped" >&2
    continue
  fi
  echo "other pythons: Python $version ($python)" >&2
  venv=build/py$version/venv
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  stamp=$venv/.requirements-stamp
  if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
    "$venv/bin/python" -m pip install -q -r requirements-dev.txt
    touch "$stamp"
  fi
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-deps .
  # From outside the source tree, so the installed package is the one imported.
  (cd build && "../$venv/bin/python" -c 'import ombrel_framework._ombrel')
  "$venv/bin/python" -m pytest -q -p no:cacheprovider "${SMOKE[@]}"
  "$venv/bin/python" -m mypy.stubtest ombrel_framework._ombrel ombrel_framework._ombrel.status ombrel_framework._ombrel.header
done
