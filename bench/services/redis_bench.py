"""The "redis" cache driver beside redis-py (with its hiredis parser), against
one redis-server of the benchmark's own, in the same run.

    bench/services/redis_bench.sh [--quick]

1. `cache_get` from one Python thread: `_ombrel.cache_get(key)` against
   `json.loads(redis.Redis().get(prefix + key))` (the same work: a GET and
   the JSON value turned into Python objects), 20,000 calls; calls per
   second and the client process's CPU time per call (every thread of it:
   our client's I/O thread counts).
2. 32 concurrent sync handlers calling `cache_get`: the same Ombrel app,
   once with the native driver and once with redis-py (a connection pool,
   as an app would hold it), driven by `wrk -t2 -c32`; requests per second
   and the server process's CPU time per request. A third app answers the
   same value from a constant (the request without Redis), a fourth awaits
   `ombrel_framework.cache.get` in an `async def` handler.

Each figure is the best of three rounds (the highest rate, the least CPU
time), the clients taking turns within each round. The clients run in processes of
their own, on the project's .venv with the peers' venv (bench/.venv, which
has redis and hiredis) appended to the module path.
"""

import argparse
import json
import os
import platform
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PROJECT_PYTHON = str(ROOT / ".venv" / "bin" / "python")
PEER_SITE = next((ROOT / "bench" / ".venv" / "lib").glob("python3*/site-packages"))
VALUE = {"id": 1, "name": "user 1", "tags": ["a", "b"], "score": 4.5}

PRELUDE = f"""
import json, os, sys, time
sys.path.append({str(PEER_SITE)!r})  # redis-py and hiredis, after the project's own packages
from ombrel_framework import _ombrel
URL = os.environ["REDIS_URL"]
def use_native():
    settings = _ombrel.Settings()
    settings.merge({{"cache": {{"driver": "redis", "connection_string": URL}}}})
    _ombrel.cache_configure(settings)
    return _ombrel.cache_get
def use_redis_py():
    import redis, redis.utils
    assert redis.utils.HIREDIS_AVAILABLE, "hiredis is not installed"
    client = redis.Redis.from_url(URL)
    return lambda key: json.loads(client.get("ombrel:" + key))
"""

ONE_THREAD = PRELUDE + """
get = use_native() if sys.argv[1] == "ombrel" else use_redis_py()
calls = int(sys.argv[2])
assert get("k") is not None
for _ in range(2000):
    get("k")
wall, cpu = time.perf_counter(), time.process_time()
for _ in range(calls):
    get("k")
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
print(json.dumps({"rate": calls / wall, "cpu_us": cpu / calls * 1e6}))
"""

SERVER = PRELUDE + """
VARIANT = os.environ["VARIANT"]
if VARIANT == "no cache":  # the same answer from a constant: what the request costs without Redis
    CONSTANT = {"id": 1, "name": "user 1", "tags": ["a", "b"], "score": 4.5}
    get = lambda key: CONSTANT
else:
    get = use_redis_py() if VARIANT == "redis-py" else use_native()
_ombrel.settings.merge({"server": {"access_log": "off"}})
if os.environ.get("THREADS"):  # --threads: the same worker count for every app
    _ombrel.settings.merge({"server": {"threads": int(os.environ["THREADS"])}})
from ombrel_framework import App, cache
app = App()

if VARIANT == "ombrel async def":
    @app.get("/c")
    async def cached_async() -> dict:
        return {"v": await cache.get("k")}
else:
    @app.get("/c")
    def cached() -> dict:
        return {"v": get("k")}

app.listen("127.0.0.1", int(os.environ["PORT"]))
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process ended with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_thread(variant, calls, env):
    out = subprocess.run([PROJECT_PYTHON, "-c", ONE_THREAD, variant, str(calls)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def best_of_three(run, variants):
    """Each variant's best rate and least CPU time of three rounds; the
    variants take turns, so that a change of load meets them all alike."""
    best = {variant: {"rate": 0.0, "cpu_us": float("inf")} for variant in variants}
    for _ in range(3):
        for variant in variants:
            row = run(variant)
            best[variant]["rate"] = max(best[variant]["rate"], row["rate"])
            best[variant]["cpu_us"] = min(best[variant]["cpu_us"], row["cpu_us"])
    return best


def concurrent(variant, seconds, env):
    port = free_port()
    proc = subprocess.Popen([PROJECT_PYTHON, "-c", SERVER], env=dict(env, VARIANT=variant, PORT=str(port)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port, proc)
        url = f"http://127.0.0.1:{port}/c"
        subprocess.run(["wrk", "-t2", "-c32", "-d1s", url], check=True, capture_output=True)  # warm-up
        cpu = cpu_seconds(proc.pid)
        out = subprocess.run(["wrk", "-t2", "-c32", f"-d{seconds}s", url], check=True, capture_output=True,
                             text=True).stdout
        cpu = cpu_seconds(proc.pid) - cpu
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        assert "Non-2xx" not in out, out
        if "Socket errors" in out:  # wrk's timeouts on a loaded machine: shown, not fatal
            print(f"  ({variant}: {out.split('Socket errors: ')[1].splitlines()[0]})", file=sys.stderr)
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        return {"rate": rate, "cpu_us": cpu / requests * 1e6}
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer calls, shorter wrk runs")
    parser.add_argument("--threads", type=int, help="server.threads of every app (default: one per core)")
    parser.add_argument("--skip-one-thread", action="store_true", help="only the 32-request part")
    args = parser.parse_args()
    calls, seconds = (5000, 2) if args.quick else (20000, 5)

    folder = tempfile.mkdtemp(prefix="ombrel-redis-bench-")
    port = free_port()
    redis = subprocess.Popen([shutil.which("redis-server"), "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--dir", folder], stdout=subprocess.DEVNULL)
    try:
        wait_for_port(port, redis)
        value = json.dumps(VALUE, separators=(",", ":")).encode()
        with socket.create_connection(("127.0.0.1", port)) as conn:
            conn.sendall(b"*3\r\n$3\r\nSET\r\n$8\r\nombrel:k\r\n$%d\r\n%s\r\n" % (len(value), value))
            assert conn.recv(16) == b"+OK\r\n"
        env = dict(os.environ, REDIS_URL=f"redis://127.0.0.1:{port}/0")
        if args.threads:
            env["THREADS"] = str(args.threads)

        print(f"machine: {platform.machine()}, {os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f}")
        if not args.skip_one_thread:
            print(f"\ncache_get from one Python thread ({calls} calls, best of 3)")
            print(f"{'client':<22}{'calls/s':>10}{'CPU us/call':>14}")
            rows = best_of_three(lambda variant: one_thread(variant, calls, env), ("ombrel", "redis-py"))
            for variant, row in rows.items():
                print(f"{variant:<22}{row['rate']:>10.0f}{row['cpu_us']:>14.1f}")
            print(f"{'ombrel / redis-py':<22}{rows['ombrel']['rate'] / rows['redis-py']['rate']:>10.2f}"
                  f"{rows['ombrel']['cpu_us'] / rows['redis-py']['cpu_us']:>14.2f}")

        threads = f"server.threads {args.threads}" if args.threads else "server.threads default"
        print(f"\n32 concurrent sync handlers calling cache_get (wrk -t2 -c32 -d{seconds}s, {threads}, best of 3)")
        print(f"{'app':<22}{'req/s':>10}{'server CPU us/req':>20}")
        rows = best_of_three(lambda variant: concurrent(variant, seconds, env), ("ombrel", "redis-py", "no cache", "ombrel async def"))
        for variant, row in rows.items():
            print(f"{variant:<22}{row['rate']:>10.0f}{row['cpu_us']:>20.1f}")
        print(f"{'ombrel / redis-py':<22}{rows['ombrel']['rate'] / rows['redis-py']['rate']:>10.2f}"
              f"{rows['ombrel']['cpu_us'] / rows['redis-py']['cpu_us']:>20.2f}")
        print(f"\nload average at the end {os.getloadavg()[0]:.1f}")
    finally:
        redis.terminate()
        redis.wait(10)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
