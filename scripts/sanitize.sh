#!/usr/bin/env bash
# Runs the C++ and Python suites again under AddressSanitizer and UBSan: the
# core, the extension and the C++ tests built with -DOMBREL_SANITIZE=ON in
# build/asan, then ctest, then pytest against that extension. Any sanitizer
# report, in a test process or in a process it started, fails the run and is
# printed. Expects scripts/setup.sh to have run (scripts/test.sh does).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/asan -G Ninja -DOMBREL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DOMBREL_BUILD_TESTS=ON \
  -DOMBREL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/asan

# Reports go to files, one per process, so that none is lost in a child's
# captured output; they are printed at the end.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
# LeakSanitizer is off wherever a Python interpreter lives in the process
# (the embedded-interpreter tests labelled embedded_python, and pytest): the
# interpreter keeps memory until exit that it never frees, which would be
# reported on every run. The core's own tests run with it on.
no_leaks="detect_leaks=0"

status=0
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -LE embedded_python || status=1
ASAN_OPTIONS="$ASAN_OPTIONS:$no_leaks" ctest --test-dir build/asan --output-on-failure -j "$(nproc)" -L embedded_python ||
  status=1

# The interpreter is not instrumented: the sanitizer runtimes are preloaded
# into it (and so into every process a test starts; see tests/python/sanitizers.py
# for processes that are not ours), and the sanitized extension is imported
# from a package directory of its own.
package=build/asan/python-package
rm -rf "$package" && mkdir -p "$package"
cp -r python/ombrel_framework "$package/"
cp build/asan/bindings/_ombrel*.so "$package/ombrel_framework/"
preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
PYTHONPATH="$PWD/$package" OMBREL_SANITIZED=1 ASAN_OPTIONS="$ASAN_OPTIONS:$no_leaks" LD_PRELOAD="$preload" \
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/python || status=1

if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "---- sanitizer report ${report##*/}"
    cat "$report"
  done
  status=1
fi
exit "$status"
