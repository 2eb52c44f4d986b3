"""WebSockets side by side: echo of 32-byte text messages over 64 connections,
RSS of 10,000 idle connections, and one publish to 10,000 subscribers; for
Ombrel also 200 publishes to 1,000 subscribers split over two processes that
share topics through a redis-server of the run's own ("relay").

Every server runs as one process in the same run; the load comes from the
native client build/ws_load (bench/native/ws_load.cpp), so that client speed
does not cap the figures. For echo, the best of --repeat runs, with the
server's CPU time (user + system, its whole process group) per message
beside the rate. Run through bench/websockets.sh.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, List, Optional

ROOT = Path(__file__).resolve().parents[2]
APPS = ROOT / "bench" / "python" / "apps"
LOAD = ROOT / "build" / "ws_load"
PROJECT_PYTHON = ROOT / ".venv" / "bin" / "python"


@dataclass
class Server:
    name: str
    command: Callable[[int], List[str]]
    publishes: bool = False


def servers(peer_python: str) -> List[Server]:
    return [
        Server("ombrel", lambda port: [str(PROJECT_PYTHON), str(APPS / "ws_ombrel.py"), "127.0.0.1", str(port)],
               publishes=True),
        Server("starlette-granian", lambda port: [
            peer_python, "-m", "granian", "ws_starlette:app", "--working-dir", str(APPS), "--interface", "asgi",
            "--host", "127.0.0.1", "--port", str(port), "--workers", "1", "--loop", "uvloop",
            "--no-access-log", "--log-level", "warning"]),
        Server("starlette-uvicorn-websockets", lambda port: [
            peer_python, "-m", "uvicorn", "ws_starlette:app", "--app-dir", str(APPS), "--host", "127.0.0.1",
            "--port", str(port), "--loop", "uvloop", "--http", "httptools", "--ws", "websockets",
            "--no-access-log", "--log-level", "warning"]),
        Server("socketify", lambda port: [peer_python, str(APPS / "ws_socketify.py"), "127.0.0.1", str(port)],
               publishes=True),
    ]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_stat(group: int) -> tuple[float, int]:
    """(CPU seconds, RSS bytes) of every live process in the process group."""
    ticks, pages = 0, 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group:
            ticks += int(fields[11]) + int(fields[12])
            pages += int(fields[21])
    return ticks / os.sysconf("SC_CLK_TCK"), pages * os.sysconf("SC_PAGE_SIZE")


def start(server: Server, env: Optional[dict] = None) -> tuple[subprocess.Popen, int]:
    port = free_port()
    proc = subprocess.Popen(server.command(port), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, cwd=APPS, env={**os.environ, **(env or {})})
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                time.sleep(0.3)
                return proc, port
        except OSError:
            time.sleep(0.05)
    os.killpg(proc.pid, signal.SIGKILL)
    raise RuntimeError(f"{server.name} did not start")


def stop(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGINT)
        proc.wait(timeout=10)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def load(*args: object, timeout: float = 120) -> str:
    done = subprocess.run([str(LOAD), *map(str, args)], capture_output=True, text=True, timeout=timeout)
    return done.stdout + done.stderr


def echo(server: Server, args: argparse.Namespace) -> Optional[tuple[float, float]]:
    """(messages per second, server CPU µs per message), best of the runs."""
    best: Optional[tuple[float, float]] = None
    for _ in range(args.repeat):
        proc, port = start(server)
        try:
            load("echo", port, "/echo", args.connections, 1)  # warm-up
            cpu_before, _ = group_stat(proc.pid)
            output = load("echo", port, "/echo", args.connections, args.seconds)
            cpu_after, _ = group_stat(proc.pid)
        finally:
            stop(proc)
        found = re.search(r"messages (\d+) seconds ([\d.]+) open (\d+) failed (\d+)", output)
        if not found or int(found.group(4)) or not int(found.group(1)):
            print(f"  {server.name}: echo failed: {output.strip()}", file=sys.stderr)
            continue
        messages, seconds = int(found.group(1)), float(found.group(2))
        figures = (messages / seconds, (cpu_after - cpu_before) / messages * 1e6)
        if best is None or figures[1] < best[1]:
            best = figures
    return best


def idle(server: Server, args: argparse.Namespace) -> Optional[float]:
    """Server RSS per idle connection, in KiB."""
    proc, port = start(server)
    try:
        _, rss_before = group_stat(proc.pid)
        holder = subprocess.Popen([str(LOAD), "idle", str(port), "/echo", str(args.idle), "30"],
                                  stdout=subprocess.PIPE, text=True)
        line = holder.stdout.readline() if holder.stdout else ""
        time.sleep(2)
        _, rss_after = group_stat(proc.pid)
        holder.kill()
        holder.wait()
    finally:
        stop(proc)
    found = re.search(r"open (\d+) failed (\d+)", line)
    if not found or int(found.group(1)) != args.idle:
        print(f"  {server.name}: idle failed: {line.strip()}", file=sys.stderr)
        return None
    return (rss_after - rss_before) / args.idle / 1024


def fanout(server: Server, args: argparse.Namespace) -> Optional[str]:
    proc, port = start(server)
    try:
        output = load("fanout", port, "/sub", args.idle, "/publish", timeout=180)
    finally:
        stop(proc)
    return output.strip()


def relay(server: Server, args: argparse.Namespace, across: bool = True) -> str:
    """`across`: two processes sharing topics through Redis; else one process
    holding every subscriber, as the reference."""
    redis_port = free_port()
    redis = subprocess.Popen([shutil.which("redis-server") or "redis-server", "--port", str(redis_port), "--bind",
                              "127.0.0.1", "--save", "", "--appendonly", "no"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    started = []
    try:
        time.sleep(0.3)
        env = {"PUBSUB_URL": f"redis://127.0.0.1:{redis_port}/0"} if across else {}
        started = [start(server, env) for _ in range(2 if across else 1)]
        cpu_before = sum(group_stat(proc.pid)[0] for proc, _ in started)
        output = load("relay", started[0][1], "/sub", args.relay_subscribers, args.relay_rounds, started[-1][1],
                      timeout=180)
        cpu = sum(group_stat(proc.pid)[0] for proc, _ in started) - cpu_before
    finally:
        for proc, _ in started:
            stop(proc)
        stop(redis)
    delivered = args.relay_subscribers * args.relay_rounds
    return f"{output.strip()} servers' CPU {cpu * 1e6 / delivered:.2f} µs per delivered message"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--only", nargs="*", help="server names to run")
    parser.add_argument("--relay-subscribers", type=int, default=1000)
    parser.add_argument("--relay-rounds", type=int, default=200)
    parser.add_argument("--skip", nargs="*", default=[], choices=["echo", "idle", "fanout", "relay"])
    args = parser.parse_args()
    chosen = [s for s in servers(sys.executable) if not args.only or s.name in args.only]
    print(f"load at start: {os.getloadavg()[0]:.2f}")
    for server in chosen:
        if "echo" not in args.skip:
            measured = echo(server, args)
            if measured:
                print(f"echo  {server.name}: {measured[0]:.0f} msg/s, {measured[1]:.2f} µs CPU/msg", flush=True)
        if "idle" not in args.skip:
            per = idle(server, args)
            if per is not None:
                print(f"idle  {server.name}: {per:.1f} KiB RSS per connection", flush=True)
        if "fanout" not in args.skip and server.publishes:
            print(f"fanout {server.name}: {fanout(server, args)}", flush=True)
        if "relay" not in args.skip and server.name == "ombrel":
            for _ in range(args.repeat):
                print(f"relay {server.name}: {relay(server, args)}", flush=True)
            print(f"relay {server.name}, one process, no Redis: {relay(server, args, across=False)}", flush=True)
    print(f"load at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
