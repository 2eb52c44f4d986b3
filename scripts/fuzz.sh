#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz (clang, libFuzzer, ASan, UBSan) in
# build/fuzz and runs each for a bounded time, starting from its seed corpus.
# A crash, a sanitizer report or a failed check fails the run; the input is
# printed and kept in build/fuzz/crashes/ to replay it.
#
#   scripts/fuzz.sh                          every target, 25 s each
#   scripts/fuzz.sh --seconds 3600 request   one target for an hour
#   build/fuzz/tests/fuzz/fuzz_request build/fuzz/crashes/request-<hash>   replays an input
#
# What a run learns stays in build/fuzz/corpus/<target> for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=25
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(query route envelope settings request template multipart codings websocket redis_reply)

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DOMBREL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" >/dev/null
cmake --build build/fuzz --target "${targets[@]/#/fuzz_}"

status=0
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  found=$(mktemp -d)
  mkdir -p "$corpus" build/fuzz/crashes
  log=build/fuzz/$target.log
  if "build/fuzz/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$found/" "$corpus" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target: ${runs:-?} inputs in ${seconds}s, no failure"
  else
    status=1
    echo "fuzz: $target FAILED; the end of its log ($log):"
    tail -n 60 "$log"
    for input in "$found"/*; do
      [ -e "$input" ] || continue
      kept=build/fuzz/crashes/$target-${input##*/}
      cp "$input" "$kept"
      echo "fuzz: $target: the input ($(wc -c <"$input") bytes, kept as $kept):"
      od -A d -c "$input" | head -n 80
    done
  fi
  rm -rf "$found"
done
exit "$status"
