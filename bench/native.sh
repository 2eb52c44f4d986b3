#!/usr/bin/env bash
# The native ceiling: our server answering a constant plaintext beside a
# minimal raw Beast server, both driven by wrk on loopback in the same run.
# Usage: bench/native.sh [--workers "1 2"] [--duration S] [--warmup S]
#                        [--connections N] [--wrk-threads N] [--repeat N]
set -euo pipefail
cd "$(dirname "$0")/.."

workers=""          # empty: each server's default (one thread per core)
duration=10
warmup=2
connections=64
wrk_threads=2
repeat=1
while (($#)); do
  case "$1" in
    --workers) workers="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --warmup) warmup="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --wrk-threads) wrk_threads="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
    *) echo "native.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

for tool in wrk curl cmake python3; do
  command -v "$tool" >/dev/null || { echo "native.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_BENCH=ON -DOMBREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target ombrel_plaintext beast_plaintext >/dev/null
results=bench/results
mkdir -p "$results"

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

server_pid=""
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
trap stop_server EXIT

# CPU time (user + system) the process PID has used so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "<req/s> <p99 in ms> <server CPU us per request> <errors>" for one
# wrk run against URL served by PID. The CPU cost per request is the figure
# least moved by other load on the machine.
measure() {
  local url=$1 seconds=$2 pid=$3 output before after
  before=$(cpu_ticks "$pid")
  output=$(wrk -t"$wrk_threads" -c"$connections" -d"${seconds}s" --latency "$url")
  after=$(cpu_ticks "$pid")
  python3 - "$output" "$((after - before))" "$(getconf CLK_TCK)" <<'PY'
import re, sys
text, ticks, hz = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
value, unit = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", text, re.M).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
cpu_us = ticks / hz * 1e6 / max(requests, 1)
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
errors += int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", text)) else 0
print(f"{rps:.0f} {p99:.2f} {cpu_us:.2f} {errors}")
PY
}

# Starts SERVER with WORKERS (may be empty), measures it REPEAT times, prints
# the run with the best req/s: "<req/s> <p99> <cpu us/request> <errors>".
run_server() {
  local name=$1 count=$2 port best="" line
  port=$(free_port)
  "$build/bench/${name}_plaintext" "$port" $count >/dev/null 2>"$results/native-$name.log" &
  server_pid=$!
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/plaintext" >/dev/null && break; sleep 0.1; done
  curl -fs "http://127.0.0.1:$port/plaintext" | grep -qx "Hello, World!" || { echo "native.sh: $name did not answer" >&2; exit 1; }
  ((warmup > 0)) && measure "http://127.0.0.1:$port/plaintext" "$warmup" "$server_pid" >/dev/null
  for _ in $(seq "$repeat"); do
    line=$(measure "http://127.0.0.1:$port/plaintext" "$duration" "$server_pid")
    if [ -z "$best" ] || (( ${line%% *} > ${best%% *} )); then best=$line; fi
  done
  stop_server
  echo "$best"
}

echo "native plaintext: wrk -t$wrk_threads -c$connections -d${duration}s --latency, $(nproc) cores shared with wrk, load average $(cut -d' ' -f1-3 /proc/loadavg)"
row='%-8s | %12s %8s %8s | %12s %8s %8s | %8s %8s%s\n'
printf "$row" workers "ombrel req/s" "p99 ms" "cpu us" "beast req/s" "p99 ms" "cpu us" "req/s" "cpu" ""
printf "$row" "" "" "" "" "" "" "" "ratio" "ratio" ""
ceiling=""
for count in ${workers:-default}; do
  arg=$count; [ "$count" = default ] && arg=""
  read -r ours_rps ours_p99 ours_cpu ours_errors <<<"$(run_server ombrel "$arg")"
  read -r raw_rps raw_p99 raw_cpu raw_errors <<<"$(run_server beast "$arg")"
  rps_ratio=$(python3 -c "print(f'{$ours_rps / $raw_rps:.3f}')")
  cpu_ratio=$(python3 -c "print(f'{$ours_cpu / $raw_cpu:.3f}')")
  flag=""; ((ours_errors + raw_errors > 0)) && flag="  ! errors: ombrel $ours_errors, beast $raw_errors"
  printf "$row" "$count" "$ours_rps" "$ours_p99" "$ours_cpu" "$raw_rps" "$raw_p99" "$raw_cpu" "$rps_ratio" "$cpu_ratio" "$flag"
  [ "$count" = default ] && ceiling=$ours_rps
done
echo "req/s ratio: ombrel / beast (1 or more: as fast); cpu ratio: ombrel's CPU time per request / beast's (1 or less: as cheap)"
if [ -n "$ceiling" ]; then
  echo "$ceiling" >"$results/native_ceiling.txt"
  echo "ceiling written to $results/native_ceiling.txt"
fi
