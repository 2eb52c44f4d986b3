"""Form bodies: Ombrel's upload routes beside Starlette's request.form() on uvicorn.

Every server in one run, each in its own process group, one process each
(apps/uploads_ombrel.py, apps/uploads_starlette.py). Four measurements:

  gib        one 1 GiB file as the single part of a multipart body, streamed
             by the client from a repeated 1 MiB piece (never held whole):
             server CPU per GiB, server RSS idle and at its peak. A fresh
             server per round, so that its VmHWM belongs to that round.
  mb25       25 MB files, one multipart upload after the other on one
             keep-alive connection: server CPU per upload.
  form       a 20-field urlencoded form, POSTed by wrk over a few keep-alive
             connections: req/s and server CPU per request.
  unrouted   Ombrel only: a 1 GiB body POSTed to a path no route has; the
             server should answer 404 without reading it, its RSS flat.

Both servers put spooled files in the same directory (--upload-dir, by
default a fresh folder under the system's temporary directory, removed at
the end): Ombrel through server.upload_dir, Starlette through TMPDIR.
Server CPU is user + system time of the server's process group from /proc
over the measured part only; RSS is the sum of VmRSS over the group, sampled
every 20 ms, and VmHWM at the end. Start it through bench/python/uploads.sh.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import BinaryIO, Dict, List, Tuple
from urllib.parse import urlencode

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import (  # noqa: E402  (the side-by-side harness's process and wrk helpers)
    APPS, RESULTS, ROOT, BenchError, free_port, group_cpu_seconds, rel, run_wrk, stop, tail,
)
from streaming import (  # noqa: E402  (memory sampling and the report's helpers)
    RssSampler, Server, best, fmt, goal, group_memory_kib, http_get,
)

GIB = 1 << 30
MIB = 1 << 20
SPOOL_BYTES = MIB  # both servers' default: a file past this goes to disk
OMBREL = "ombrel"
STARLETTE = "starlette-uvicorn"
BOUNDARY = "----ombrel-bench-5f0c2a91d7e34b68"
FORM_FIELDS = 20


def servers(ombrel_python: str) -> Dict[str, Server]:
    return {
        OMBREL: Server(OMBREL, [ombrel_python, "-m", "ombrel_framework", "run", "uploads_ombrel:create_app"],
                       {"PYTHONPATH": str(APPS)}),
        STARLETTE: Server(STARLETTE, [sys.executable, "-m", "uvicorn", "uploads_starlette:app",
                                      "--app-dir", str(APPS), "--loop", "uvloop", "--http", "httptools",
                                      "--no-access-log", "--log-level", "warning"]),
    }


class Running:
    """A server started on a free port in its own process group, its spooled
    files going to `upload_dir`."""

    def __init__(self, server: Server, host: str, upload_dir: Path) -> None:
        RESULTS.mkdir(parents=True, exist_ok=True)
        self.server, self.host, self.port = server, host, free_port(host)
        self.log = RESULTS / f"uploads-{server.name}.log"
        env = {**os.environ, **server.env, "UPLOAD_DIR": str(upload_dir), "TMPDIR": str(upload_dir)}
        with open(self.log, "wb") as log_file:
            self.proc = subprocess.Popen(
                server.command + ["--host", host, "--port", str(self.port)], cwd=ROOT,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log_file,
                start_new_session=True, env=env,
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

    def hwm_kib(self) -> int:
        return group_memory_kib(self.proc.pid, "VmHWM")

    def connect(self) -> socket.socket:
        sock = socket.create_connection((self.host, self.port), timeout=120)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock

    def check_alive(self) -> None:
        if self.proc.poll() is not None:
            raise BenchError(f"{self.server.name} exited under load:\n{tail(self.log)}")

    def __enter__(self) -> "Running":
        return self

    def __exit__(self, *exc: object) -> None:
        stop(self.proc)


# ------------------------------------------------------------ the client side


def file_piece() -> bytes:
    """1 MiB of fixed pseudo-random bytes: a file's content as parsers meet
    it (CR, LF and dashes as often as in a compressed file), the same every
    run. The boundary cannot appear in it, even across two pieces."""
    piece = random.Random(20261214).randbytes(MIB)
    if BOUNDARY.encode() in piece + piece[:len(BOUNDARY)]:
        raise BenchError("the boundary occurs in the file's content")
    return piece


def multipart_frame(size: int) -> Tuple[bytes, bytes, int]:
    """The bytes before and after a file of `size` bytes as the only part of
    a multipart body, and the body's whole length."""
    before = (f"--{BOUNDARY}\r\n"
              'Content-Disposition: form-data; name="file"; filename="blob.bin"\r\n'
              "Content-Type: application/octet-stream\r\n\r\n").encode()
    after = f"\r\n--{BOUNDARY}--\r\n".encode()
    return before, after, len(before) + size + len(after)


def send_repeated(sock: socket.socket, piece: bytes, size: int) -> None:
    view = memoryview(piece)
    left = size
    while left:
        step = min(left, len(view))
        sock.sendall(view[:step])
        left -= step


def read_response(reader: BinaryIO) -> Tuple[int, bytes]:
    """One response with a Content-Length (what both apps send)."""
    status_line = reader.readline()
    if not status_line:
        raise BenchError("the server closed the connection without an answer")
    status = int(status_line.split()[1])
    length = None
    while (line := reader.readline()) not in (b"\r\n", b"\n", b""):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length is None:
        raise BenchError(f"an answer without Content-Length: {status_line!r}")
    return status, reader.read(length)


def post_file(sock: socket.socket, reader: BinaryIO, host: str, piece: bytes, size: int) -> Tuple[int, bytes]:
    before, after, length = multipart_frame(size)
    sock.sendall(f"POST /upload HTTP/1.1\r\nHost: {host}\r\n"
                 f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
                 f"Content-Length: {length}\r\n\r\n".encode() + before)
    send_repeated(sock, piece, size)
    sock.sendall(after)
    return read_response(reader)


def upload_once(running: Running, piece: bytes, size: int) -> None:
    """One upload on its own connection, its answer checked."""
    with running.connect() as sock, sock.makefile("rb") as reader:
        status, body = post_file(sock, reader, running.host, piece, size)
    if status != 200 or body != str(size).encode():
        raise BenchError(f"{running.server.name}: an upload of {size} bytes answered {status} {body[:200]!r}")


def form_body() -> bytes:
    """20 fields as a browser sends a filled-in form: short names, values
    with spaces, punctuation and a few non-ASCII letters percent-encoded."""
    values = ["Ada Lovelace", "ada@example.org", "+44 20 7946 0958", "12 Analytical Row",
              "London", "SW1A 1AA", "United Kingdom", "caf\u00e9 & cr\u00e8me", "2026-12-14",
              "on", "blue", "42", "3.14159", "Notes, with commas; and semicolons!",
              "https://example.org/a?b=c&d=e", "yes", "\u00fcber", "100%", "a+b=c", "last field"]
    return urlencode([(f"field_{i:02d}", value) for i, value in enumerate(values[:FORM_FIELDS])]).encode()


# ------------------------------------------------------------- measurements


def load_now() -> float:
    return os.getloadavg()[0]


def measure_gib(server: Server, args: argparse.Namespace, piece: bytes) -> List[dict]:
    rounds = []
    for _ in range(args.repeat):
        with Running(server, args.host, args.upload_dir) as running:
            # Through the spooled path once, so that idle means "after a first upload".
            upload_once(running, piece, 4 * MIB)
            time.sleep(0.5)
            load, idle = load_now(), running.rss_kib()
            with running.connect() as sock, sock.makefile("rb") as reader:
                cpu0, client0, t0 = running.cpu(), time.thread_time(), time.monotonic()
                with RssSampler(running.proc.pid, 0.02) as sampler:
                    status, body = post_file(sock, reader, args.host, piece, args.gib_bytes)
                cpu1, client1, t1 = running.cpu(), time.thread_time(), time.monotonic()
            if status != 200 or body != str(args.gib_bytes).encode():
                raise BenchError(f"the 1 GiB upload answered {status} {body[:200]!r}")
            hwm = running.hwm_kib()
            running.check_alive()
        result = {
            "bytes": args.gib_bytes, "seconds": t1 - t0, "gib_per_s": args.gib_bytes / GIB / (t1 - t0),
            "server_cpu_s_per_gib": (cpu1 - cpu0) * GIB / args.gib_bytes, "client_cpu_s": client1 - client0,
            "rss_idle_kib": idle, "rss_peak_kib": sampler.peak_kib, "rss_growth_kib": sampler.peak_kib - idle,
            "vm_hwm_kib": hwm, "load": load,
        }
        rounds.append(result)
        print(f"  {server.name:<18} 1 GiB: {result['gib_per_s']:.2f} GiB/s, "
              f"cpu {result['server_cpu_s_per_gib']:.2f} s/GiB, rss {idle / 1024:.1f} -> "
              f"{sampler.peak_kib / 1024:.1f} MiB (VmHWM {hwm / 1024:.1f}), load {load:.2f}",
              file=sys.stderr, flush=True)
    return rounds


def measure_mb25(server: Server, args: argparse.Namespace, piece: bytes) -> List[dict]:
    rounds = []
    size = args.mb25_bytes
    with Running(server, args.host, args.upload_dir) as running:
        upload_once(running, piece, size)
        for _ in range(args.repeat):
            time.sleep(0.5)
            load, idle = load_now(), running.rss_kib()
            with running.connect() as sock, sock.makefile("rb") as reader:
                cpu0, t0 = running.cpu(), time.monotonic()
                with RssSampler(running.proc.pid, 0.02) as sampler:
                    for _ in range(args.uploads):
                        status, body = post_file(sock, reader, args.host, piece, size)
                        if status != 200 or body != str(size).encode():
                            raise BenchError(f"a 25 MB upload answered {status} {body[:200]!r}")
                cpu1, t1 = running.cpu(), time.monotonic()
            running.check_alive()
            result = {
                "uploads": args.uploads, "bytes_each": size, "seconds": t1 - t0,
                "uploads_per_s": args.uploads / (t1 - t0),
                "server_cpu_ms_per_upload": (cpu1 - cpu0) / args.uploads * 1e3,
                "rss_idle_kib": idle, "rss_peak_kib": sampler.peak_kib, "load": load,
            }
            rounds.append(result)
            print(f"  {server.name:<18} 25 MB x {args.uploads}: {result['uploads_per_s']:.1f} uploads/s, "
                  f"cpu {result['server_cpu_ms_per_upload']:.1f} ms/upload, rss {idle / 1024:.1f} -> "
                  f"{sampler.peak_kib / 1024:.1f} MiB, load {load:.2f}", file=sys.stderr, flush=True)
    return rounds


def wrk_form_script(body: bytes) -> Path:
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = RESULTS / "wrk-uploads-form.lua"
    path.write_text(
        'wrk.method = "POST"\n'
        f"wrk.body = {json.dumps(body.decode())}\n"
        'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n'
    )
    return path


def measure_form(server: Server, args: argparse.Namespace) -> List[dict]:
    rounds = []
    body = form_body()
    script = wrk_form_script(body)
    with Running(server, args.host, args.upload_dir) as running:
        with running.connect() as sock, sock.makefile("rb") as reader:
            sock.sendall(f"POST /form HTTP/1.1\r\nHost: {args.host}\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            status, answer = read_response(reader)
        if status != 200 or answer != str(FORM_FIELDS).encode():
            raise BenchError(f"the form answered {status} {answer[:200]!r}, expected {FORM_FIELDS}")
        url = f"http://{args.host}:{running.port}/form"
        run_wrk(url, args, args.warmup, script=script)
        for _ in range(args.repeat):
            load = load_now()
            measured = run_wrk(url, args, args.duration, running.proc.pid, script)
            if measured.problems:
                raise BenchError(f"wrk: {'; '.join(measured.problems)}")
            running.check_alive()
            result = {"rps": measured.rps, "p99_ms": measured.p99_ms, "requests": measured.requests,
                      "server_cpu_us_per_request": measured.cpu_us, "load": load}
            rounds.append(result)
            print(f"  {server.name:<18} form: {measured.rps:,.0f} req/s, p99 {measured.p99_ms:.2f} ms, "
                  f"cpu {fmt(measured.cpu_us, '.1f')} µs/request, load {load:.2f}", file=sys.stderr, flush=True)
    return rounds


def measure_unrouted(server: Server, args: argparse.Namespace, piece: bytes) -> List[dict]:
    """Sends a 1 GiB body to a path without a route, 64 KiB at a time, looking
    for the answer before each piece; stops at the answer or when the server
    closes the connection."""
    rounds = []
    small = piece[:64 * 1024]
    with Running(server, args.host, args.upload_dir) as running:
        for _ in range(args.repeat):
            time.sleep(0.5)
            load, idle = load_now(), running.rss_kib()
            sent, status, ended = 0, None, "answer"
            with running.connect() as sock, sock.makefile("rb") as reader:
                cpu0, t0 = running.cpu(), time.monotonic()
                with RssSampler(running.proc.pid, 0.02) as sampler:
                    sock.sendall(f"POST /nowhere HTTP/1.1\r\nHost: {args.host}\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 f"Content-Length: {args.gib_bytes}\r\n\r\n".encode())
                    try:
                        while sent < args.gib_bytes:
                            if select.select([sock], [], [], 0)[0]:
                                break
                            step = min(len(small), args.gib_bytes - sent)
                            sock.sendall(small[:step])
                            sent += step
                        else:
                            ended = "whole body sent"
                    except (BrokenPipeError, ConnectionResetError):
                        ended = "closed while sending"
                    try:
                        status, _ = read_response(reader)
                    except (BenchError, OSError):
                        pass
                cpu1, t1 = running.cpu(), time.monotonic()
            running.check_alive()
            result = {"status": status, "ended": ended, "body_bytes_sent": sent, "seconds": t1 - t0,
                      "server_cpu_ms": (cpu1 - cpu0) * 1e3, "rss_idle_kib": idle,
                      "rss_peak_kib": sampler.peak_kib, "rss_growth_kib": sampler.peak_kib - idle, "load": load}
            rounds.append(result)
            print(f"  {server.name:<18} unrouted 1 GiB: {status} ({ended}) after {sent / 1024:.0f} KiB sent, "
                  f"rss {idle / 1024:.1f} -> {sampler.peak_kib / 1024:.1f} MiB", file=sys.stderr, flush=True)
    return rounds


# -------------------------------------------------------------------- report


def report(results: dict, args: argparse.Namespace) -> str:
    lines = [f"{os.cpu_count()} cores shared by the clients and the server, best of {args.repeat} "
             f"(each figure its best round), load average {args.load_before:.2f} before the run, "
             f"{args.load_after:.2f} after; spooled files in {args.upload_dir}; Ombrel with "
             'server.access_log "off", uvicorn --loop uvloop --http httptools, no access log', ""]
    gib = results.get("gib", {})
    if gib:
        lines += [f"One {args.gib_bytes / GIB:g} GiB file, one multipart part, one connection", "",
                  "| server | GiB/s | server cpu s/GiB | RSS idle MiB | RSS peak MiB (worst round) "
                  "| growth MiB (worst) | VmHWM MiB | load |",
                  "|---|---|---|---|---|---|---|---|"]
        for name, rounds in gib.items():
            lines.append(f"| {name} | {best(rounds, 'gib_per_s', True):.2f} "
                         f"| {best(rounds, 'server_cpu_s_per_gib'):.2f} "
                         f"| {best(rounds, 'rss_idle_kib') / 1024:.1f} "
                         f"| {max(r['rss_peak_kib'] for r in rounds) / 1024:.1f} "
                         f"| {max(r['rss_growth_kib'] for r in rounds) / 1024:.1f} "
                         f"| {max(r['vm_hwm_kib'] for r in rounds) / 1024:.1f} "
                         f"| {min(r['load'] for r in rounds):.1f} - {max(r['load'] for r in rounds):.1f} |")
        if OMBREL in gib:
            growth = max(r["rss_growth_kib"] for r in gib[OMBREL]) / 1024
            limit = SPOOL_BYTES / MIB + 16
            lines += ["", f"ombrel RSS growth {growth:.1f} MiB "
                      f"({'met' if growth <= limit else 'not met'}: goal at most {limit:g} MiB above idle)"]
            if STARLETTE in gib:
                lines.append("ombrel ÷ starlette cpu per GiB: "
                             f"{goal(best(gib[OMBREL], 'server_cpu_s_per_gib'), best(gib[STARLETTE], 'server_cpu_s_per_gib'), 1 / 3)}"
                             " (goal: at most 0.33)")
        lines.append("")
    mb25 = results.get("mb25", {})
    if mb25:
        lines += [f"{args.mb25_bytes / 1e6:g} MB files, {args.uploads} uploads per round on one keep-alive connection",
                  "", "| server | uploads/s | server cpu ms/upload | RSS idle -> peak MiB | load |",
                  "|---|---|---|---|---|"]
        for name, rounds in mb25.items():
            lines.append(f"| {name} | {best(rounds, 'uploads_per_s', True):.1f} "
                         f"| {best(rounds, 'server_cpu_ms_per_upload'):.1f} "
                         f"| {best(rounds, 'rss_idle_kib') / 1024:.1f} -> {max(r['rss_peak_kib'] for r in rounds) / 1024:.1f} "
                         f"| {min(r['load'] for r in rounds):.1f} - {max(r['load'] for r in rounds):.1f} |")
        if OMBREL in mb25 and STARLETTE in mb25:
            lines += ["", "ombrel ÷ starlette cpu per upload: "
                      f"{goal(best(mb25[OMBREL], 'server_cpu_ms_per_upload'), best(mb25[STARLETTE], 'server_cpu_ms_per_upload'), 1 / 3)}"
                      " (goal: at most 0.33)"]
        lines.append("")
    form = results.get("form", {})
    if form:
        lines += [f"{FORM_FIELDS}-field urlencoded form ({len(form_body())} bytes), "
                  f"wrk -t{args.threads} -c{args.connections} -d{args.duration}s", "",
                  "| server | req/s | p99 ms | server cpu µs/request | load |", "|---|---|---|---|---|"]
        for name, rounds in form.items():
            lines.append(f"| {name} | {best(rounds, 'rps', True):,.0f} | {best(rounds, 'p99_ms'):.2f} "
                         f"| {fmt(best(rounds, 'server_cpu_us_per_request'), '.1f')} "
                         f"| {min(r['load'] for r in rounds):.1f} - {max(r['load'] for r in rounds):.1f} |")
        if OMBREL in form and STARLETTE in form:
            lines += ["", "ombrel ÷ starlette cpu per request: "
                      f"{goal(best(form[OMBREL], 'server_cpu_us_per_request'), best(form[STARLETTE], 'server_cpu_us_per_request'), 0.5)}"
                      " (goal: at most 0.50)"]
        lines.append("")
    unrouted = results.get("unrouted", {}).get(OMBREL)
    if unrouted:
        worst = max(r["rss_growth_kib"] for r in unrouted) / 1024
        statuses = sorted({str(r["status"]) for r in unrouted})
        sent = max(r["body_bytes_sent"] for r in unrouted) / 1024
        lines += [f"Unrouted {args.gib_bytes / GIB:g} GiB POST on ombrel: answered {', '.join(statuses)} "
                  f"({', '.join(sorted({r['ended'] for r in unrouted}))}) after at most {sent:.0f} KiB sent; "
                  f"RSS growth at most {worst:.1f} MiB"]
    return "\n".join(lines)


def leftover_files(upload_dir: Path) -> List[str]:
    return sorted(p.name for p in upload_dir.iterdir())


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description="Form bodies: Ombrel beside Starlette on uvicorn.")
    parser.add_argument("--scenarios", default="gib,mb25,form,unrouted",
                        help="comma-separated subset of gib,mb25,form,unrouted, run in this order")
    parser.add_argument("--servers", default=f"{OMBREL},{STARLETTE}")
    parser.add_argument("--gib-bytes", type=int, default=GIB, help="size of the large upload (default 1 GiB)")
    parser.add_argument("--mb25-bytes", type=int, default=25 * 10**6, help="size of the repeated upload (default 25 MB)")
    parser.add_argument("--uploads", type=int, default=20, help="25 MB uploads per round (default 20)")
    parser.add_argument("--threads", type=int, default=1, help="wrk threads for the form (default 1)")
    parser.add_argument("--connections", type=int, default=4, help="wrk connections for the form (default 4)")
    parser.add_argument("--duration", type=int, default=5, help="wrk seconds per form round (default 5)")
    parser.add_argument("--warmup", type=int, default=1, help="wrk seconds before the form rounds (default 1)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds; the best of each figure (default 3)")
    parser.add_argument("--upload-dir", type=Path, default=None,
                        help="where both servers spool files (default: a new folder in the system's temporary directory)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--ombrel-python", default=str(ROOT / ".venv" / "bin" / "python"))
    args = parser.parse_args(argv)
    known = servers(args.ombrel_python)
    chosen = [known[n] for n in args.servers.split(",") if n]
    scenarios = [s for s in args.scenarios.split(",") if s]
    made_dir = args.upload_dir is None
    if made_dir:
        args.upload_dir = Path(tempfile.mkdtemp(prefix="ombrel-bench-uploads-"))
    args.upload_dir.mkdir(parents=True, exist_ok=True)
    args.load_before = load_now()
    piece = file_piece()

    results: dict = {}
    leftovers: Dict[str, List[str]] = {}
    try:
        for scenario in scenarios:
            results[scenario] = {}
            for server in chosen:
                if scenario == "unrouted" and server.name != OMBREL:
                    continue
                print(f"uploads: {scenario} on {server.name}", file=sys.stderr, flush=True)
                try:
                    if scenario == "gib":
                        results[scenario][server.name] = measure_gib(server, args, piece)
                    elif scenario == "mb25":
                        results[scenario][server.name] = measure_mb25(server, args, piece)
                    elif scenario == "form":
                        results[scenario][server.name] = measure_form(server, args)
                    elif scenario == "unrouted":
                        results[scenario][server.name] = measure_unrouted(server, args, piece)
                    else:
                        raise SystemExit(f"uploads: unknown scenario {scenario}")
                except (BenchError, OSError, subprocess.TimeoutExpired, ValueError) as error:
                    print(f"  {server.name}: failed: {error}", file=sys.stderr, flush=True)
                # Every server has stopped here: a file left is one it never removed.
                left = leftover_files(args.upload_dir)
                if left:
                    leftovers[f"{scenario}/{server.name}"] = left
                    print(f"  {server.name}: {len(left)} files left in {args.upload_dir}",
                          file=sys.stderr, flush=True)
                    for name in left:
                        (args.upload_dir / name).unlink(missing_ok=True)
    finally:
        if made_dir:
            shutil.rmtree(args.upload_dir, ignore_errors=True)
    args.load_after = load_now()

    print(report(results, args))
    if leftovers:
        print("\nfiles left in the upload folder after the server stopped: "
              + "; ".join(f"{k}: {len(v)}" for k, v in leftovers.items()))
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"uploads-{stamp}.json"
    path.write_text(json.dumps({"args": {k: str(v) if isinstance(v, Path) else v for k, v in vars(args).items()},
                                "results": results, "leftover_files": leftovers}, indent=2))
    print(f"\nraw figures: {rel(path)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
