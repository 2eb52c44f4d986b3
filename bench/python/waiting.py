"""Waiting handlers: does a request that waits hold up the others?

    .venv/bin/python bench/python/waiting.py [--servers a,b] [--connections N] [--client-processes K]

Starts the same waiting app on Ombrel (interpreter --python, default the
project's .venv), on Starlette/uvicorn and on FastAPI/uvicorn (interpreter
--peers-python, default bench/.venv, built by bench/python/run.sh), one after
the other, and measures each with the same asyncio client:
  1. 1,000 requests to an `async def` handler awaiting 5 s, in flight:
     the latency of a trivial async, a trivial sync handler and a 404 meanwhile;
  2. 20 synchronous handlers in time.sleep(2) at once: the latency of a
     trivial sync handler, a trivial async handler and a 404 meanwhile;
  3. N (default 10,000) concurrent connections to a handler awaiting 1 s:
     how long each takes, and the server's resident memory at the peak. The
     connections are opened by K client processes (default 1), so that the
     client's own event loop can be told apart from the server.
The apps are bench/python/apps/waiting_*.py.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import os
import resource
import socket
import statistics
import subprocess
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Callable, Dict, List

ROOT = Path(__file__).resolve().parents[2]
APPS = Path(__file__).resolve().parent / "apps"


def uvicorn(module: str) -> Callable[[argparse.Namespace, int], List[str]]:
    return lambda args, port: [
        args.peers_python, "-m", "uvicorn", f"{module}:app", "--app-dir", str(APPS),
        "--host", "127.0.0.1", "--port", str(port), "--workers", "1",
        "--loop", "uvloop", "--http", "httptools", "--no-access-log", "--log-level", "warning",
    ]


SERVERS: Dict[str, Callable[[argparse.Namespace, int], List[str]]] = {
    "ombrel": lambda args, port: [args.python, str(APPS / "waiting_ombrel.py"), str(port)],
    "starlette-uvicorn": uvicorn("waiting_starlette"),
    "fastapi-uvicorn": uvicorn("waiting_fastapi"),
}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_descriptor_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def timed_get(port: int, path: str) -> tuple[float, float, float]:
    """Seconds from connecting to connected, to the request written, and to
    the whole answer."""
    started = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    connected = time.monotonic()
    writer.write(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
    await writer.drain()
    sent = time.monotonic()
    answer = await reader.read()
    writer.close()
    if not answer.startswith(b"HTTP/1.1 "):
        raise ConnectionError(f"no answer to {path}")
    return connected - started, sent - started, time.monotonic() - started


async def get(port: int, path: str) -> float:
    """Seconds from connecting to the whole answer."""
    return (await timed_get(port, path))[2]


def rss_mib(pid: int) -> float:
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


async def probe(port: int, paths: list[str]) -> str:
    times = {path: await get(port, path) for path in paths}
    return ", ".join(f"{path} {1000 * t:.1f} ms" for path, t in times.items())


async def waiting_scenarios(port: int) -> None:
    # 1. 1,000 awaiting 5 s in flight.
    waiting = [asyncio.create_task(get(port, "/wait5")) for _ in range(1000)]
    await asyncio.sleep(1.0)
    print(f"  1,000 awaiting 5 s in flight: {await probe(port, ['/async', '/sync', '/nowhere'])}", flush=True)
    waited = await asyncio.gather(*waiting, return_exceptions=True)
    failed = sum(1 for w in waited if not isinstance(w, float))
    print(f"    the 1,000 took {min(w for w in waited if isinstance(w, float)):.2f} to "
          f"{max(w for w in waited if isinstance(w, float)):.2f} s, {failed} failed", flush=True)

    # 2. 20 synchronous handlers sleeping 2 s at once.
    sleeping = [asyncio.create_task(get(port, "/sleep2")) for _ in range(20)]
    await asyncio.sleep(0.3)
    print(f"  20 in time.sleep(2): {await probe(port, ['/sync', '/async', '/nowhere'])}", flush=True)
    slept = await asyncio.gather(*sleeping)
    print(f"    the 20 sleepers took {min(slept):.2f} to {max(slept):.2f} s", flush=True)


def cpu_seconds(pid: int) -> float:
    """User + system CPU time the process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def client_batch(port: int, count: int, start_at: float, use_uvloop: bool) -> tuple[list, dict[str, int], float, float]:
    """One client process: `count` connections to /wait1 opened at
    `start_at` (CLOCK_MONOTONIC is shared by all processes); their times
    (to connected, to the answer), the failures by kind, when the last one
    ended, and the CPU time it took."""
    raise_descriptor_limit()

    async def run() -> list:
        await asyncio.sleep(max(0.0, start_at - time.monotonic()))
        return await asyncio.gather(*(timed_get(port, "/wait1") for _ in range(count)), return_exceptions=True)

    cpu_before = time.process_time()
    if use_uvloop:
        import uvloop

        results = uvloop.run(run())
    else:
        results = asyncio.run(run())
    failures = collections.Counter(type(r).__name__ for r in results if not isinstance(r, tuple))
    ended = time.monotonic()
    return [r for r in results if isinstance(r, tuple)], dict(failures), ended, time.process_time() - cpu_before


def many_connections(port: int, pid: int, connections: int, processes: int, use_uvloop: bool) -> None:
    peak = 0.0
    watching = threading.Event()

    def watch() -> None:
        nonlocal peak
        while not watching.wait(0.05):
            peak = max(peak, rss_mib(pid))

    base = rss_mib(pid)
    shares = [connections // processes + (1 if i < connections % processes else 0) for i in range(processes)]
    watcher = threading.Thread(target=watch)
    watcher.start()
    with ProcessPoolExecutor(processes) as pool:
        server_cpu = cpu_seconds(pid)
        start_at = time.monotonic() + 1.0  # every client process is up by then
        batches = list(pool.map(client_batch, [port] * processes, shares, [start_at] * processes,
                                [use_uvloop] * processes))
        server_cpu = cpu_seconds(pid) - server_cpu
    watching.set()
    watcher.join()
    times = [t for batch, _, _, _ in batches for t in batch]
    done = [total for _, _, total in times]
    failures: collections.Counter = collections.Counter()
    for _, kinds, _, _ in batches:
        failures.update(kinds)
    wall = max(end for _, _, end, _ in batches) - start_at
    client_cpu = sum(cpu for _, _, _, cpu in batches)
    failed = ", ".join(f"{n} {kind}" for kind, n in failures.items()) or "none"
    each = "none answered"
    if done:
        # Where a connection's time went: the client's own loop (connecting,
        # writing) or the answer after the request was written.
        connecting = [connect for connect, _, _ in times]
        answering = [total - sent for _, sent, total in times]
        each = (f"each {statistics.median(done):.2f} s median, {max(done):.2f} s max; "
                f"until connected {statistics.median(connecting):.2f} s median; "
                f"from request written to answer {statistics.median(answering):.2f} s median, "
                f"{max(answering):.2f} s max")
    print(
        f"  {connections} connections awaiting 1 s ({processes} client process{'es' if processes > 1 else ''}"
        f"{', uvloop' if use_uvloop else ''}): "
        f"{len(done)} answered, failed: {failed}, in {wall:.2f} s; {each}; "
        f"server RSS {base:.0f} MiB before, {peak:.0f} MiB at the peak; "
        f"CPU time: server {server_cpu:.2f} s, client {client_cpu:.2f} s",
        flush=True,
    )


def wait_until_listening(server: subprocess.Popen, port: int) -> None:
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if server.poll() is not None:
            raise SystemExit(f"waiting: the server exited with status {server.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("waiting: the server did not listen within 30 s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=str(ROOT / ".venv" / "bin" / "python"),
                        help="the interpreter with ombrel_framework (default .venv)")
    parser.add_argument("--peers-python", default=str(ROOT / "bench" / ".venv" / "bin" / "python"),
                        help="the interpreter with Starlette, FastAPI and uvicorn (default bench/.venv)")
    parser.add_argument("--servers", default=",".join(SERVERS), help=f"a subset of {','.join(SERVERS)}")
    parser.add_argument("--scenarios", default="waiting,many",
                        help="waiting (situations 1 and 2), many (situation 3), or both (default)")
    parser.add_argument("--connections", type=int, default=10_000)
    parser.add_argument("--client-processes", type=int, default=1)
    parser.add_argument("--uvloop", action="store_true",
                        help="client processes run uvloop (run this script with bench/.venv/bin/python)")
    args = parser.parse_args()
    names = [n for n in args.servers.split(",") if n]
    unknown = [n for n in names if n not in SERVERS]
    if unknown:
        raise SystemExit(f"waiting: unknown server {', '.join(unknown)} (known: {', '.join(SERVERS)})")
    scenarios = set(args.scenarios.split(","))
    raise_descriptor_limit()
    print(f"load average before the run: {os.getloadavg()[0]:.2f}", flush=True)
    for name in names:
        port = free_port()
        print(f"{name}:", flush=True)
        server = subprocess.Popen(SERVERS[name](args, port), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd="/tmp")
        try:
            wait_until_listening(server, port)
            if "waiting" in scenarios:
                asyncio.run(waiting_scenarios(port))
            if "many" in scenarios:
                many_connections(port, server.pid, args.connections, args.client_processes, args.uvloop)
        finally:
            server.terminate()
            server.wait()


if __name__ == "__main__":
    main()
