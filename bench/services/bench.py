"""The cache and the task runtime from Python, beside what a Python
application would use instead, in the same run.

    .venv/bin/python bench/services/bench.py [--quick]

Cache: get and set from one Python thread on 1000 warm keys, against
cachetools.TTLCache and a dict under a threading.Lock, for an int value and
a small dict value (the native cache hands back a fresh copy of the dict).
Tasks: spawn throughput (calls per second of task_spawn, and the time until
every task has run) and start latency (spawn to first line of the callable,
one task at a time), against ThreadPoolExecutor(2).submit.
Each figure is the best of three runs.
"""

import argparse
import concurrent.futures
import platform
import statistics
import threading
import time

import cachetools

from ombrel_framework import _ombrel

KEYS = [f"user:{i}" for i in range(1000)]


def best_rate(run, ops, repeat=3):
    best = 0.0
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        best = max(best, ops / elapsed)
    return best


def cache_rows(ops, value_kind):
    make = (lambda i: i) if value_kind == "int" else (lambda i: {"id": i, "name": f"user {i}", "tags": ["a", "b"]})
    values = [make(i) for i in range(len(KEYS))]
    keys = [KEYS[i % len(KEYS)] for i in range(ops)]
    vals = [values[i % len(values)] for i in range(ops)]

    _ombrel.cache_configure_driver(max_capacity=10_000)
    get, set_ = _ombrel.cache_get, _ombrel.cache_set
    for k, v in zip(KEYS, values):
        set_(k, v)

    ttl = cachetools.TTLCache(maxsize=10_000, ttl=300)
    for k, v in zip(KEYS, values):
        ttl[k] = v

    plain, lock = dict(zip(KEYS, values)), threading.Lock()

    def ombrel_get():
        for k in keys:
            get(k)

    def ombrel_set():
        for k, v in zip(keys, vals):
            set_(k, v)

    def ttl_get():
        for k in keys:
            ttl[k]

    def ttl_set():
        for k, v in zip(keys, vals):
            ttl[k] = v

    def dict_get():
        for k in keys:
            with lock:
                plain[k]

    def dict_set():
        for k, v in zip(keys, vals):
            with lock:
                plain[k] = v

    rows = []
    for op, runs in (("get", (ombrel_get, ttl_get, dict_get)), ("set", (ombrel_set, ttl_set, dict_set))):
        rows.append((f"{op} ({value_kind})", *(best_rate(run, ops) for run in runs)))
    _ombrel.cache_reset()
    return rows


def noop():
    pass


def spawn_throughput(count):
    _ombrel.task_reset()
    start = time.perf_counter()
    ids = [_ombrel.task_spawn(noop) for _ in range(count)]
    spawned = time.perf_counter() - start
    while _ombrel.task_snapshot()["active_count"]:
        time.sleep(0.001)
    finished = time.perf_counter() - start
    assert len(ids) == count
    return count / spawned, finished


def pool_throughput(pool, count):
    start = time.perf_counter()
    futures = [pool.submit(noop) for _ in range(count)]
    spawned = time.perf_counter() - start
    concurrent.futures.wait(futures)
    return count / spawned, time.perf_counter() - start


def start_latency(spawn, count):
    samples = []
    for _ in range(count):
        started = threading.Event()
        box = []

        def work():
            box.append(time.perf_counter())
            started.set()

        t0 = time.perf_counter()
        spawn(work)
        started.wait(5)
        samples.append(box[0] - t0)
    samples.sort()
    return statistics.median(samples) * 1e6, samples[int(len(samples) * 0.99) - 1] * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer operations (a smoke run)")
    args = parser.parse_args()
    ops = 50_000 if args.quick else 300_000
    tasks = 5_000 if args.quick else 20_000
    latency_samples = 300 if args.quick else 2_000

    print(f"Python {platform.python_version()}, cachetools {cachetools.__version__}")
    print("\n| cache op | ombrel ops/s | cachetools.TTLCache | dict + Lock | ombrel / TTLCache |")
    print("|---|---|---|---|---|")
    for kind in ("int", "dict"):
        for name, ours, ttl, plain in cache_rows(ops, kind):
            print(f"| {name} | {ours:,.0f} | {ttl:,.0f} | {plain:,.0f} | {ours / ttl:.2f}x |")

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        pool_throughput(pool, 1000)  # threads started
        ours = max((spawn_throughput(tasks) for _ in range(3)), key=lambda r: r[0])
        theirs = max((pool_throughput(pool, tasks) for _ in range(3)), key=lambda r: r[0])
        ours_latency = start_latency(_ombrel.task_spawn, latency_samples)
        theirs_latency = start_latency(pool.submit, latency_samples)
    _ombrel.task_reset()

    print(f"\n| {tasks:,} no-op tasks | spawns/s | all run after (ms) | start latency p50 (µs) | p99 (µs) |")
    print("|---|---|---|---|---|")
    print(
        f"| task_spawn | {ours[0]:,.0f} | {ours[1] * 1e3:.0f} | {ours_latency[0]:.0f} | {ours_latency[1]:.0f} |"
    )
    print(
        f"| ThreadPoolExecutor(2).submit | {theirs[0]:,.0f} | {theirs[1] * 1e3:.0f} | "
        f"{theirs_latency[0]:.0f} | {theirs_latency[1]:.0f} |"
    )


if __name__ == "__main__":
    main()
