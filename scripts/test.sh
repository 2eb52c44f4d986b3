#!/usr/bin/env bash
# Sets everything up, then runs every test: C++ (ctest), Python (pytest) and
# the type stubs (stubtest), the wheels and the sdist in fresh environments,
# then the same suites under the sanitizers and the fuzz targets for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

export PATH="$PWD/.venv/bin:$PATH"
# The extension's C++ tests (tests/bindings) run in an embedded interpreter,
# so this build includes the bindings, against the virtual environment's Python.
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j "$(nproc)"

.venv/bin/python -m pytest -q "$@"
# The type stubs installed beside the extension must match it.
.venv/bin/python -m mypy.stubtest ombrel_framework._ombrel ombrel_framework._ombrel.status ombrel_framework._ombrel.header
# The example's typed class-based API checks against the package's types.
.venv/bin/python -m mypy examples/app.py
# A wheel for every supported Python the machine has, and the sdist, each
# installed in a fresh environment that runs the smoke tests and stubtest.
scripts/wheels.sh

# ASan and UBSan over ctest and pytest; then every fuzz target for 15 s.
scripts/sanitize.sh
scripts/fuzz.sh --seconds 15
