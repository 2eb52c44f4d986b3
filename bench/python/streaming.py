"""Streamed responses: Ombrel beside Starlette / sse-starlette on uvicorn.

Three measurements, every server in one run, each server in its own process
(apps/streaming_ombrel.py, apps/streaming_starlette.py):

  sse         N concurrent event streams (one event a second each) held for
              a window of S seconds: events/s, server CPU per event, server
              RSS before and at its peak, the client's CPU.
  bytes       a 1 GiB body in 64 KiB pieces from a sync generator, read by
              curl: GiB/s, server CPU per GiB, server RSS during the
              transfer against idle.
  disconnect  Ombrel only: a client reads the first event of an endless
              async generator and closes (or resets); the time from the
              close to the generator's finally (both time.monotonic()).

Start it through bench/python/streaming.sh, which prepares bench/.venv and
raises the open-file limit. Server CPU is user + system time of the server's
process group from /proc; RSS is the sum of VmRSS over that group.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import (  # noqa: E402  (the side-by-side harness's process helpers)
    APPS, RESULTS, ROOT, BenchError, free_port, group_cpu_seconds, rel, stop, tail,
)

GIB = 1 << 30
OMBREL = "ombrel"
STARLETTE = "starlette-uvicorn"


@dataclass(frozen=True)
class Server:
    name: str
    command: List[str]  # without host and port
    env: Dict[str, str] = field(default_factory=dict)


def servers(ombrel_python: str) -> Dict[str, Server]:
    return {
        OMBREL: Server(OMBREL, [ombrel_python, "-m", "ombrel_framework", "run",
                                "streaming_ombrel:create_app"],
                       {"PYTHONPATH": str(APPS)}),
        STARLETTE: Server(STARLETTE, [sys.executable, "-m", "uvicorn", "streaming_starlette:app",
                                      "--app-dir", str(APPS), "--loop", "uvloop", "--http", "httptools",
                                      "--backlog", "4096", "--no-access-log", "--log-level", "warning"]),
    }


# ------------------------------------------------------------ process tree


def group_pids(group: int) -> List[int]:
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            pids.append(int(entry))
    return pids


def group_memory_kib(group: int, key: str = "VmRSS") -> int:
    """The sum of a /proc/<pid>/status figure (VmRSS, VmHWM) over the group."""
    total = 0
    for pid in group_pids(group):
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


class RssSampler:
    """Samples the group's summed VmRSS every `every` seconds on a thread."""

    def __init__(self, group: int, every: float) -> None:
        self.group, self.every = group, every
        self.peak_kib = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak_kib = max(self.peak_kib, group_memory_kib(self.group))
            self._stop.wait(self.every)

    def __enter__(self) -> "RssSampler":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()
        self.peak_kib = max(self.peak_kib, group_memory_kib(self.group))


def http_get(host: str, port: int, target: str, timeout: float = 5.0) -> bytes:
    with socket.create_connection((host, port), timeout=timeout) as sock:
        sock.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
        parts = []
        while chunk := sock.recv(65536):
            parts.append(chunk)
    return b"".join(parts)


class Running:
    """A server started on a free port in its own process group."""

    def __init__(self, server: Server, host: str, extra_env: Optional[Dict[str, str]] = None) -> None:
        RESULTS.mkdir(parents=True, exist_ok=True)
        self.server, self.host, self.port = server, host, free_port(host)
        self.log = RESULTS / f"streaming-{server.name}.log"
        with open(self.log, "wb") as log_file:
            self.proc = subprocess.Popen(
                server.command + ["--host", host, "--port", str(self.port)], cwd=ROOT,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file,
                start_new_session=True, env={**os.environ, **server.env, **(extra_env or {})},
            )
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise BenchError(f"{server.name} exited with {self.proc.returncode}:\n{tail(self.log)}")
            try:
                if b"Hello, World!" in http_get(host, self.port, "/plaintext", 1.0):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                stop(self.proc)
                raise BenchError(f"{server.name} not serving after 30 s:\n{tail(self.log)}")
            time.sleep(0.1)

    def cpu(self) -> float:
        return group_cpu_seconds(self.proc.pid)

    def rss_kib(self) -> int:
        return group_memory_kib(self.proc.pid)

    def __enter__(self) -> "Running":
        return self

    def __exit__(self, *exc: object) -> None:
        stop(self.proc)


# -------------------------------------------------------------- event streams


def sse_client(host: str, port: int, streams: int, seconds: float, group: int, open_timeout: float) -> dict:
    """Runs in its own process (see `main`): opens `streams` event streams,
    waits until each has its first event, then counts "data:" lines over a
    window of `seconds`, with the server's CPU and RSS around it."""
    try:
        import uvloop  # type: ignore[import-not-found]
        uvloop.install()
        loop_name = "uvloop"
    except ImportError:
        loop_name = "asyncio"
    request = f"GET /events HTTP/1.1\r\nHost: {host}\r\nAccept: text/event-stream\r\n\r\n".encode()
    state = {"events": 0, "opened": 0, "lost": 0, "failed": 0}
    all_open: Optional[asyncio.Event] = None  # made inside the loop below

    class Stream(asyncio.Protocol):
        def __init__(self) -> None:
            self.tail = b""
            self.count = 0
            self.opened = False
            self.transport: Optional[asyncio.Transport] = None

        def connection_made(self, transport: asyncio.BaseTransport) -> None:
            self.transport = transport  # type: ignore[assignment]
            transport.write(request)  # type: ignore[attr-defined]

        def data_received(self, data: bytes) -> None:
            data = self.tail + data
            count = data.count(b"data:")
            self.tail = data[-4:]  # shorter than "data:": never counted twice
            if count:
                self.count += count
                state["events"] += count
                if not self.opened:
                    self.opened = True
                    state["opened"] += 1
                    if state["opened"] == streams and all_open is not None:
                        all_open.set()

        def connection_lost(self, exc: Optional[Exception]) -> None:
            state["lost"] += 1

    async def run() -> dict:
        nonlocal all_open
        all_open = asyncio.Event()
        loop = asyncio.get_running_loop()
        gate = asyncio.Semaphore(256)  # connects in flight; the rest queue here
        protocols: List[Stream] = []

        async def open_one(index: int) -> None:
            # Spread over a second at least, so that the streams' ticks do
            # not all fall at the same moment of the window.
            await asyncio.sleep(max(0.0, started + index / streams - time.monotonic()))
            async with gate:
                for attempt in range(3):
                    try:
                        _, protocol = await loop.create_connection(Stream, host, port)
                        protocols.append(protocol)
                        return
                    except OSError:
                        await asyncio.sleep(0.2 * (attempt + 1))
                state["failed"] += 1

        rss_idle = group_memory_kib(group)
        peak = [rss_idle]

        async def sample() -> None:
            while True:
                peak[0] = max(peak[0], group_memory_kib(group))
                await asyncio.sleep(0.5)

        sampler = asyncio.create_task(sample())
        started = time.monotonic()
        openers = [asyncio.create_task(open_one(index)) for index in range(streams)]
        # At most open_timeout from the first connect until every stream
        # has its first event; connects still pending then are given up.
        await asyncio.wait(openers, timeout=open_timeout)
        try:
            await asyncio.wait_for(all_open.wait(), max(0.0, started + open_timeout - time.monotonic()))
        except asyncio.TimeoutError:
            pass
        for opener in openers:
            opener.cancel()
        opened_in = time.monotonic() - started
        open_at_start = state["opened"]

        cpu0, mine0, events0, t0 = group_cpu_seconds(group), resource.getrusage(resource.RUSAGE_SELF), \
            state["events"], time.monotonic()
        counts0 = [p.count for p in protocols]
        await asyncio.sleep(seconds)
        cpu1, mine1, events1, t1 = group_cpu_seconds(group), resource.getrusage(resource.RUSAGE_SELF), \
            state["events"], time.monotonic()
        per_stream = sorted(p.count - c for p, c in zip(protocols, counts0))
        sampler.cancel()
        peak[0] = max(peak[0], group_memory_kib(group))
        hwm = group_memory_kib(group, "VmHWM")
        lost_in_window = state["lost"]
        for protocol in protocols:
            if protocol.transport is not None:
                protocol.transport.abort()
        events = events1 - events0
        return {
            "loop": loop_name, "streams": streams, "failed_connects": state["failed"],
            "opened": open_at_start, "opened_in_s": opened_in, "lost_before_end": lost_in_window,
            "window_s": t1 - t0, "events": events,
            "per_stream_min": per_stream[0] if per_stream else 0,
            "per_stream_median": per_stream[len(per_stream) // 2] if per_stream else 0,
            "per_stream_max": per_stream[-1] if per_stream else 0, "events_per_s": events / (t1 - t0),
            "server_cpu_s": cpu1 - cpu0, "server_cpu_us_per_event": (cpu1 - cpu0) / events * 1e6 if events else None,
            "client_cpu_s": (mine1.ru_utime + mine1.ru_stime) - (mine0.ru_utime + mine0.ru_stime),
            "rss_idle_kib": rss_idle, "rss_peak_kib": peak[0], "vm_hwm_kib": hwm,
        }

    return asyncio.run(run())


def measure_sse(server: Server, args: argparse.Namespace) -> List[dict]:
    rounds = []
    for _ in range(args.repeat):
        with Running(server, args.host) as running:
            http_get(args.host, running.port, "/plaintext")
            time.sleep(0.5)
            done = subprocess.run(
                [sys.executable, __file__, "sse-client", args.host, str(running.port), str(args.streams),
                 str(args.sse_seconds), str(running.proc.pid)],
                capture_output=True, text=True, timeout=args.sse_seconds + 180,
            )
            if done.returncode != 0:
                raise BenchError(f"the event-stream client failed:\n{done.stderr[-2000:]}")
            result = json.loads(done.stdout.strip().splitlines()[-1])
            if running.proc.poll() is not None:
                raise BenchError(f"{server.name} exited under load:\n{tail(running.log)}")
        rounds.append(result)
        print(f"  {server.name:<18} sse: {result['opened']:,}/{args.streams:,} open in "
              f"{result['opened_in_s']:.1f} s, {result['events_per_s']:,.0f} events/s, "
              f"cpu {fmt(result['server_cpu_us_per_event'], '.1f')} µs/event, "
              f"rss {result['rss_idle_kib'] / 1024:.0f} -> {result['rss_peak_kib'] / 1024:.0f} MiB, "
              f"client cpu {result['client_cpu_s']:.2f} s", file=sys.stderr, flush=True)
    return rounds


# ------------------------------------------------------------------ 1 GiB body


def measure_bytes(server: Server, args: argparse.Namespace) -> List[dict]:
    rounds = []
    with Running(server, args.host) as running:
        # Warm the streamed path, so idle means "after a first stream".
        http_get(args.host, running.port, "/bytes?chunks=64")
        url = f"http://{args.host}:{running.port}/bytes"
        for _ in range(args.repeat):
            time.sleep(0.5)
            idle = running.rss_kib()
            children0 = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu0 = running.cpu()
            with RssSampler(running.proc.pid, 0.02) as sampler:
                done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                                       url], capture_output=True, text=True, timeout=300)
            cpu1 = running.cpu()
            children1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            size, seconds = done.stdout.split()
            size, seconds = int(size), float(seconds)
            if done.returncode != 0 or size != GIB:
                raise BenchError(f"curl read {size} bytes (exit {done.returncode}), expected {GIB}")
            result = {
                "bytes": size, "seconds": seconds, "gib_per_s": size / GIB / seconds,
                "server_cpu_s_per_gib": (cpu1 - cpu0) * GIB / size,
                "client_cpu_s": (children1.ru_utime + children1.ru_stime)
                - (children0.ru_utime + children0.ru_stime),
                "rss_idle_kib": idle, "rss_peak_kib": sampler.peak_kib,
                "rss_growth_kib": sampler.peak_kib - idle,
            }
            rounds.append(result)
            print(f"  {server.name:<18} 1 GiB: {result['gib_per_s']:.2f} GiB/s, "
                  f"cpu {result['server_cpu_s_per_gib']:.3f} s/GiB, rss {idle / 1024:.1f} -> "
                  f"{sampler.peak_kib / 1024:.1f} MiB, curl cpu {result['client_cpu_s']:.2f} s",
                  file=sys.stderr, flush=True)
    return rounds


# ------------------------------------------------------- disconnect to finally


def measure_disconnect(server: Server, args: argparse.Namespace) -> Dict[str, dict]:
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        log = Path(scratch) / "finally.log"
        log.touch()
        with Running(server, args.host, {"STREAM_FINALLY_LOG": str(log)}) as running:
            for mode in ("close", "reset"):
                closed: Dict[str, float] = {}
                for trial in range(args.trials * args.repeat):
                    key = f"{mode}-{trial}"
                    sock = socket.create_connection((args.host, running.port), timeout=5)
                    sock.sendall(f"GET /endless?trial={key} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    seen = b""
                    while b"data:" not in seen:
                        chunk = sock.recv(4096)
                        if not chunk:
                            raise BenchError(f"trial {key}: the stream ended before its first event")
                        seen += chunk
                    if mode == "reset":  # SO_LINGER 0: close sends RST
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    closed[key] = time.monotonic()
                    sock.close()
                finished = wait_for_finally(log, closed, args.finally_wait)
                latencies = sorted(finished[key] - closed[key] for key in closed if key in finished)
                missing = len(closed) - len(latencies)
                results[mode] = {
                    "trials": len(closed), "missing": missing,
                    "p50_ms": percentile(latencies, 50) * 1e3 if latencies else None,
                    "p99_ms": percentile(latencies, 99) * 1e3 if latencies else None,
                    "max_ms": latencies[-1] * 1e3 if latencies else None,
                    "over_1s": sum(1 for x in latencies if x >= 1.0) + missing,
                }
                r = results[mode]
                print(f"  {server.name:<18} disconnect ({mode}): {r['trials']} trials, "
                      f"p50 {fmt(r['p50_ms'], '.2f')} ms, p99 {fmt(r['p99_ms'], '.2f')} ms, "
                      f"max {fmt(r['max_ms'], '.2f')} ms, finally missing {missing}",
                      file=sys.stderr, flush=True)
    return results


def wait_for_finally(log: Path, closed: Dict[str, float], wait: float) -> Dict[str, float]:
    deadline = time.monotonic() + wait
    while True:
        finished = {}
        for line in log.read_text().splitlines():
            key, _, stamp = line.partition(" ")
            finished[key] = float(stamp)
        if all(key in finished for key in closed) or time.monotonic() > deadline:
            return finished
        time.sleep(0.1)


def percentile(sorted_values: List[float], p: float) -> float:
    index = min(len(sorted_values) - 1, max(0, int(round(p / 100 * len(sorted_values) + 0.5)) - 1))
    return sorted_values[index]


# -------------------------------------------------------------------- report


def fmt(value: Optional[float], spec: str) -> str:
    return "-" if value is None else format(value, spec)


def best(rounds: List[dict], key: str, highest: bool = False) -> Optional[float]:
    values = [r[key] for r in rounds if r.get(key) is not None]
    if not values:
        return None
    return max(values) if highest else min(values)


def goal(ours: Optional[float], theirs: Optional[float], limit: float) -> str:
    if ours is None or theirs is None or not theirs:
        return "-"
    ratio = ours / theirs
    return f"{ratio:.2f} ({'met' if ratio <= limit else 'not met'})"


def report(results: dict, args: argparse.Namespace) -> str:
    lines = [f"{os.cpu_count()} cores shared by the clients and the server, best of {args.repeat} "
             f"(each figure its best round), load average before the run {args.load_before:.2f}; "
             f"Ombrel with server.access_log \"off\", uvicorn --loop uvloop --http httptools, "
             "no access log", ""]
    sse = results.get("sse", {})
    if sse:
        lines += [f"Event streams: {args.streams:,} concurrent, one event a second each, "
                  f"window {args.sse_seconds:g} s",
                  "",
                  "| server | open / failed | all open after s | events/s | server cpu µs/event | server RSS idle -> peak MiB "
                  "| VmHWM MiB | client cpu s |",
                  "|---|---|---|---|---|---|---|---|"]
        for name, rounds in sse.items():
            lines.append(
                f"| {name} | {best(rounds, 'opened', True):,.0f} / {best(rounds, 'failed_connects'):,.0f} "
                f"| {best(rounds, 'opened_in_s'):.1f} | {best(rounds, 'events_per_s', True):,.0f} "
                f"| {fmt(best(rounds, 'server_cpu_us_per_event'), '.2f')} "
                f"| {best(rounds, 'rss_idle_kib') / 1024:.1f} -> {best(rounds, 'rss_peak_kib') / 1024:.1f} "
                f"| {best(rounds, 'vm_hwm_kib') / 1024:.1f} | {fmt(best(rounds, 'client_cpu_s'), '.2f')} |")
        if OMBREL in sse and STARLETTE in sse:
            o, s = sse[OMBREL], sse[STARLETTE]
            short = [n for n, rounds in ((OMBREL, o), (STARLETTE, s)) if best(rounds, 'opened', True) < args.streams]
            rss = (f"n/a ({', '.join(short)} did not get every stream open)" if short
                   else goal(best(o, 'rss_peak_kib'), best(s, 'rss_peak_kib'), 0.5))
            lines += ["", f"ombrel ÷ sse-starlette: peak RSS {rss}"
                      f", cpu per event {goal(best(o, 'server_cpu_us_per_event'), best(s, 'server_cpu_us_per_event'), 0.5)}"
                      " (goal: at most 0.50 each)"]
        lines.append("")
    body = results.get("bytes", {})
    if body:
        lines += ["1 GiB body in 64 KiB pieces from a sync generator, curl -s -o /dev/null", "",
                  "| server | GiB/s | server cpu s/GiB | RSS idle MiB | RSS growth during MiB | curl cpu s |",
                  "|---|---|---|---|---|---|"]
        for name, rounds in body.items():
            lines.append(f"| {name} | {best(rounds, 'gib_per_s', True):.2f} "
                         f"| {best(rounds, 'server_cpu_s_per_gib'):.3f} "
                         f"| {best(rounds, 'rss_idle_kib') / 1024:.1f} "
                         f"| {max(r['rss_growth_kib'] for r in rounds) / 1024:.1f} (worst round) "
                         f"| {best(rounds, 'client_cpu_s'):.2f} |")
        if OMBREL in body:
            growth = max(r["rss_growth_kib"] for r in body[OMBREL]) / 1024
            lines += ["", f"ombrel RSS growth {growth:.1f} MiB ({'met' if growth <= 10 else 'not met'}: "
                      "goal within 10 MiB of idle)"]
            if STARLETTE in body:
                lines.append("ombrel ÷ starlette cpu per GiB: "
                             f"{goal(best(body[OMBREL], 'server_cpu_s_per_gib'), best(body[STARLETTE], 'server_cpu_s_per_gib'), 0.5)}"
                             " (goal: at most 0.50)")
        lines.append("")
    gone = results.get("disconnect")
    if gone:
        lines += [f"Client leaving to the producer's finally (ombrel), {args.trials * args.repeat} trials per way",
                  "", "| client | trials | p50 ms | p99 ms | max ms | 1 s or more (or never) |",
                  "|---|---|---|---|---|---|"]
        for mode, r in gone.items():
            lines.append(f"| {mode} | {r['trials']} | {fmt(r['p50_ms'], '.2f')} | {fmt(r['p99_ms'], '.2f')} "
                         f"| {fmt(r['max_ms'], '.2f')} | {r['over_1s']} |")
        met = all(r["over_1s"] == 0 for r in gone.values())
        lines += ["", f"every trial under 1 s: {'met' if met else 'not met'}"]
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    if argv[:1] == ["sse-client"]:
        host, port, streams, seconds, group = argv[1:6]
        print(json.dumps(sse_client(host, int(port), int(streams), float(seconds), int(group), 120.0)))
        return 0
    parser = argparse.ArgumentParser(description="Streamed responses: Ombrel beside Starlette on uvicorn.")
    parser.add_argument("--scenarios", default="bytes,disconnect,sse",
                        help="comma-separated subset of bytes,disconnect,sse, run in this order")
    parser.add_argument("--servers", default=f"{OMBREL},{STARLETTE}")
    parser.add_argument("--streams", type=int, default=10000, help="concurrent event streams (default 10000)")
    parser.add_argument("--sse-seconds", type=float, default=10, help="measured window of the streams (default 10)")
    parser.add_argument("--trials", type=int, default=1000, help="disconnect trials per way and round (default 1000)")
    parser.add_argument("--finally-wait", type=float, default=5, help="seconds to wait for the last finally")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best of each figure (default 3)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--ombrel-python", default=str(ROOT / ".venv" / "bin" / "python"))
    args = parser.parse_args(argv)
    known = servers(args.ombrel_python)
    chosen = [known[n] for n in args.servers.split(",") if n]
    scenarios = [s for s in args.scenarios.split(",") if s]
    args.load_before = os.getloadavg()[0]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # inherited by servers and the client
    if args.streams + 100 > hard:
        print(f"streaming: the open-file limit is {hard}, fewer than {args.streams} streams need",
              file=sys.stderr)

    results: dict = {}
    for scenario in scenarios:
        results[scenario] = {}
        for server in chosen:
            if scenario == "disconnect" and server.name != OMBREL:
                continue
            print(f"streaming: {scenario} on {server.name}", file=sys.stderr, flush=True)
            try:
                if scenario == "sse":
                    results[scenario][server.name] = measure_sse(server, args)
                elif scenario == "bytes":
                    results[scenario][server.name] = measure_bytes(server, args)
                elif scenario == "disconnect":
                    results[scenario] = measure_disconnect(server, args)
                else:
                    raise SystemExit(f"streaming: unknown scenario {scenario}")
            except (BenchError, OSError, subprocess.TimeoutExpired, ValueError) as error:
                print(f"  {server.name}: failed: {error}", file=sys.stderr, flush=True)

    print(report(results, args))
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"streaming-{stamp}.json"
    path.write_text(json.dumps({"args": {k: v for k, v in vars(args).items()}, "results": results}, indent=2))
    print(f"\nraw figures: {rel(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
