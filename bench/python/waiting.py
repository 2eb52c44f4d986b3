"""Waiting handlers: does a request that waits hold up the others?

    .venv/bin/python bench/python/waiting.py [--python P] [--connections N]

Starts examples-like apps on Ombrel (with interpreter P, default the
project's .venv) and measures, with an asyncio client in this process:
  1. 1,000 requests to an `async def` handler awaiting 5 s, in flight:
     the latency of a trivial `async def` meanwhile;
  2. 20 synchronous handlers in time.sleep(2) at once: the latency of a
     trivial sync handler, a trivial async handler and a 404 meanwhile;
  3. N (default 10,000) concurrent connections to a handler awaiting 1 s:
     how long each takes, and the server's resident memory at the peak.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

APP = r"""
import asyncio, sys, time
from ombrel_framework import _ombrel
app = _ombrel.App()
async def wait5(r):
    await asyncio.sleep(5)
    return "waited"
async def wait1(r):
    await asyncio.sleep(1)
    return "waited"
def sleep2(r):
    time.sleep(2)
    return "slept"
async def trivial_async(r):
    return "async"
app.route("GET", "/wait5", wait5)
app.route("GET", "/wait1", wait1)
app.route("GET", "/sleep2", sleep2)
app.route("GET", "/sync", lambda r: "sync")
app.route("GET", "/async", trivial_async)
app.listen("127.0.0.1", int(sys.argv[1]))
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def get(port: int, path: str) -> float:
    """Seconds from connecting to the whole answer."""
    started = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    await reader.read()
    writer.close()
    return time.monotonic() - started


def rss_mib(pid: int) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


async def probe(port: int, paths: list[str]) -> str:
    times = {path: await get(port, path) for path in paths}
    return ", ".join(f"{path} {1000 * t:.1f} ms" for path, t in times.items())


async def scenarios(port: int, pid: int, connections: int) -> None:
    # 1. 1,000 awaiting 5 s in flight.
    waiting = [asyncio.create_task(get(port, "/wait5")) for _ in range(1000)]
    await asyncio.sleep(1.0)
    print(f"1,000 awaiting 5 s in flight: {await probe(port, ['/async', '/sync', '/nowhere'])}", flush=True)
    await asyncio.gather(*waiting)

    # 2. 20 synchronous handlers sleeping 2 s at once.
    sleeping = [asyncio.create_task(get(port, "/sleep2")) for _ in range(20)]
    await asyncio.sleep(0.3)
    print(f"20 in time.sleep(2): {await probe(port, ['/sync', '/async', '/nowhere'])}", flush=True)
    slept = await asyncio.gather(*sleeping)
    print(f"  the 20 sleepers took {min(slept):.2f} to {max(slept):.2f} s", flush=True)

    # 3. Many connections awaiting 1 s at once.
    peak = 0.0

    async def watch() -> None:
        nonlocal peak
        while True:
            peak = max(peak, rss_mib(pid))
            await asyncio.sleep(0.05)

    watcher = asyncio.create_task(watch())
    base = rss_mib(pid)
    started = time.monotonic()
    results = await asyncio.gather(*(get(port, "/wait1") for _ in range(connections)), return_exceptions=True)
    wall = time.monotonic() - started
    watcher.cancel()
    done = [r for r in results if isinstance(r, float)]
    failed = len(results) - len(done)
    print(
        f"{connections} connections awaiting 1 s: {len(done)} answered ({failed} failed) in {wall:.2f} s; "
        f"each {statistics.median(done):.2f} s median, {max(done):.2f} s max; "
        f"server RSS {base:.0f} MiB before, {peak:.0f} MiB at the peak",
        flush=True,
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"))
    parser.add_argument("--connections", type=int, default=10_000)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port = free_port()
    server = subprocess.Popen(
        [args.python, "-c", APP, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/tmp"
    )
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port)).close()
                break
            except OSError:
                time.sleep(0.05)
        asyncio.run(scenarios(port, server.pid, args.connections))
    finally:
        server.terminate()
        server.wait()


if __name__ == "__main__":
    main()
