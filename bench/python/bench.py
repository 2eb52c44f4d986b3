"""Side-by-side HTTP benchmark: Ombrel against Python peers, driven by wrk.

Every server runs in its own process on a free loopback port, is checked for
the right answers, then measured route by route; a table of req/s and p99
latency follows, with Ombrel's ratio to each peer and to the native ceiling.
Start it through bench/python/run.sh, which prepares the peers' venv.
"""

from __future__ import annotations

import argparse
import datetime
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, FrozenSet, List, Optional

ROOT = Path(__file__).resolve().parents[2]
APPS = Path(__file__).resolve().parent / "apps"
RESULTS = ROOT / "bench" / "results"
DEFAULT_CEILING_FILE = RESULTS / "native_ceiling.txt"
OMBREL = "ombrel"
OMBREL_LOG_OFF = "ombrel-log-off"


class BenchError(Exception):
    """A server that cannot be measured: it did not start or answered wrong."""


@dataclass(frozen=True)
class Route:
    name: str
    target: str
    content_type: str
    expected: Any  # the body: text for text/plain, the parsed value for JSON
    method: str = "GET"
    body: Optional[bytes] = None  # sent as application/json


# The order every model route takes and echoes: ten fields, two nested models
# (bench/python/apps/bench_models.py).
ORDER = {
    "id": 42, "customer": "Ada Lovelace", "email": "ada@example.com", "active": True,
    "score": 9.5, "priority": 3, "tags": ["vip", "early"],
    "address": {"street": "12 Analytical Row", "city": "London", "postcode": "NW1 6XE", "country": "GB"},
    "lines": [{"sku": "A-1", "quantity": 2, "price": 19.99}, {"sku": "B-7", "quantity": 1, "price": 5.5}],
    "note": None,
}
ORDER_BODY = json.dumps(ORDER).encode()


ROUTES = [
    Route("plaintext", "/plaintext", "text/plain", "Hello, World!"),
    Route("json", "/json", "application/json", {"message": "Hello, World!"}),
    Route("path+query", "/users/42?q=hello", "application/json", {"id": "42", "q": "hello"}),
    # Typed: an int path parameter, an int and a bool query parameter, each
    # converted (Ombrel: a class-based route; FastAPI: typed parameters; the
    # others parse by hand).
    Route("typed", "/items/42?limit=10&active=true", "application/json",
          {"item_id": 42, "limit": 10, "active": True}),
    # Typed function routes: the order POSTed, validated by a model and
    # echoed, once per model library; a handler behind three dependencies.
    Route("pydantic", "/echo/pydantic", "application/json", ORDER, "POST", ORDER_BODY),
    Route("msgspec", "/echo/msgspec", "application/json", ORDER, "POST", ORDER_BODY),
    Route("dataclass", "/echo/dataclass", "application/json", ORDER, "POST", ORDER_BODY),
    Route("deps", "/deps?token=ada", "application/json", {"name": "ada", "db": "db:main"}),
]
# The routes every server serves unless it names its own.
BASE_ROUTES = frozenset({"plaintext", "json", "path+query", "typed"})


@dataclass(frozen=True)
class Server:
    name: str
    # The command line for a host, a port and a number of worker processes.
    command: Callable[[str, int, int], List[str]]
    # Why the server cannot run on this machine, or None when it can.
    unavailable: Callable[[], Optional[str]] = lambda: None
    # Whether the server always runs one process, whatever --workers says.
    single_process: bool = False
    env: Dict[str, str] = field(default_factory=dict)
    # The names of the routes its application serves.
    routes: FrozenSet[str] = BASE_ROUTES


def peer_servers(python: str) -> List[Server]:
    def uvicorn(module: str) -> Callable[[str, int, int], List[str]]:
        return lambda host, port, workers: [
            python, "-m", "uvicorn", f"{module}:app", "--app-dir", str(APPS),
            "--host", host, "--port", str(port), "--workers", str(workers),
            "--loop", "uvloop", "--http", "httptools",
            "--no-access-log", "--log-level", "warning",
        ]

    def granian(interface: str, module: str) -> Callable[[str, int, int], List[str]]:
        return lambda host, port, workers: [
            python, "-m", "granian", f"{module}:app", "--working-dir", str(APPS),
            "--interface", interface, "--host", host, "--port", str(port),
            "--workers", str(workers), "--loop", "uvloop", "--http", "1", "--no-ws",
            "--no-access-log", "--log-level", "warning",
        ]

    return [
        Server("starlette-uvicorn", uvicorn("starlette_app")),
        Server("fastapi-uvicorn", uvicorn("fastapi_app"),
               routes=BASE_ROUTES | {"pydantic", "dataclass", "deps"}),
        Server("litestar-uvicorn", uvicorn("litestar_app"), routes=frozenset({"msgspec"})),
        Server("granian-rsgi", granian("rsgi", "rsgi_app")),
        Server("starlette-granian", granian("asgi", "starlette_app")),
        Server("socketify", lambda host, port, workers: [python, str(APPS / "socketify_app.py"), host, str(port)],
               single_process=True),
    ]


def ombrel_server(python: str, name: str = OMBREL, access_log: str = "color") -> Server:
    """Ombrel through its command line (examples/bench_app.py's factory);
    OMBREL_LOG_OFF runs it with the access log off, as the peers run theirs."""

    def unavailable() -> Optional[str]:
        if not Path(python).exists():
            return f"{python} does not exist (build the project with scripts/setup.sh)"
        probe = subprocess.run(
            [python, "-c", "from ombrel_framework import _ombrel; _ombrel.App"],
            capture_output=True, text=True, cwd=ROOT,
        )
        if probe.returncode != 0:
            last = (probe.stderr.strip().splitlines() or ["no output"])[-1]
            return f"ombrel_framework._ombrel.App is not available in {python} ({last})"
        return None

    def command(host: str, port: int, workers: int) -> List[str]:
        return [python, "-m", "ombrel_framework", "run", "bench_app:create_app",
                "--host", host, "--port", str(port), "--workers", str(workers)]

    env = {"PYTHONPATH": str(ROOT / "examples"), "BENCH_ACCESS_LOG": access_log}
    every = frozenset(r.name for r in ROUTES)
    return Server(name, command, unavailable, env=env, routes=every)


@dataclass
class Measurement:
    rps: float
    p99_ms: float
    requests: int = 0
    # The server's CPU time (user + system, every process of it) per request:
    # the figure least moved by other work on the machine.
    cpu_us: Optional[float] = None
    problems: List[str] = field(default_factory=list)


@dataclass
class Outcome:
    server: str
    # Why the server was not (fully) measured: "skipped: ..." or "failed: ...".
    note: Optional[str] = None
    routes: Dict[str, Measurement] = field(default_factory=dict)
    processes: int = 1


# ---------------------------------------------------------------- processes


def free_port(host: str) -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def get(host: str, port: int, target: str, timeout: float = 5.0, method: str = "GET",
        body: Optional[bytes] = None):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        headers = {"content-type": "application/json"} if body is not None else {}
        conn.request(method, target, body=body, headers=headers)
        response = conn.getresponse()
        return response.status, response.getheader("content-type", ""), response.read()
    finally:
        conn.close()


def wait_until_serving(proc: subprocess.Popen, host: str, port: int, log: Path, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise BenchError(f"exited with status {proc.returncode} before serving:\n{tail(log)}")
        try:
            get(host, port, ROUTES[0].target, timeout=1.0)
            return
        except OSError:
            time.sleep(0.1)
    raise BenchError(f"not serving on {host}:{port} after {timeout:.0f}s:\n{tail(log)}")


def stop(proc: subprocess.Popen) -> None:
    """Stop the server and anything it forked (its process group)."""
    if proc.poll() is not None:
        return
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(grace)
            return
        except subprocess.TimeoutExpired:
            continue


def tail(path: Path, lines: int = 15) -> str:
    try:
        text = path.read_text(errors="replace").strip().splitlines()
    except OSError:
        return "(no log)"
    return "\n".join("    " + line for line in text[-lines:]) or "    (empty log)"


def check_answers(host: str, port: int, routes: List[Route]) -> None:
    for route in routes:
        status, content_type, body = get(host, port, route.target, method=route.method, body=route.body)
        if status != 200 or not content_type.startswith(route.content_type):
            raise BenchError(f"{route.target} answered {status} {content_type!r}: {body[:200]!r}")
        text = body.decode("utf-8", "replace")
        value = json.loads(text) if route.content_type == "application/json" else text
        if value != route.expected:
            raise BenchError(f"{route.target} answered {text[:200]!r}, expected {route.expected!r}")


# ---------------------------------------------------------------------- wrk

RPS = re.compile(r"^Requests/sec:\s+([\d.]+)", re.M)
REQUESTS = re.compile(r"^\s*(\d+) requests in", re.M)
P99 = re.compile(r"^\s+99(?:\.0+)?%\s+([\d.]+)(us|ms|s|m)\s*$", re.M)
NON_2XX = re.compile(r"Non-2xx or 3xx responses:\s+(\d+)")
SOCKET_ERRORS = re.compile(r"Socket errors: (.*)")
TO_MS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def parse_wrk(output: str) -> Measurement:
    rps, p99 = RPS.search(output), P99.search(output)
    if not rps or not p99:
        raise BenchError(f"could not read wrk's output:\n{output}")
    measured = Measurement(float(rps.group(1)), float(p99.group(1)) * TO_MS[p99.group(2)])
    if m := REQUESTS.search(output):
        measured.requests = int(m.group(1))
    if m := NON_2XX.search(output):
        measured.problems.append(f"{m.group(1)} non-2xx responses")
    if m := SOCKET_ERRORS.search(output):
        measured.problems.append(f"socket errors: {m.group(1)}")
    return measured


def group_cpu_seconds(group: int) -> float:
    """User + system CPU time of every live process in the process group."""
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        if int(fields[2]) == group:
            ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def wrk_script(route: Route) -> Optional[Path]:
    """A Lua script making wrk send the route's method and body; None for a GET."""
    if route.method == "GET" and route.body is None:
        return None
    RESULTS.mkdir(parents=True, exist_ok=True)
    path = RESULTS / f"wrk-{re.sub(r'[^a-z0-9]+', '-', route.name)}.lua"
    body = (route.body or b"").decode()
    path.write_text(
        f"wrk.method = {json.dumps(route.method)}\n"
        f"wrk.body = {json.dumps(body)}\n"
        'wrk.headers["Content-Type"] = "application/json"\n'
    )
    return path


def run_wrk(url: str, args: argparse.Namespace, seconds: int, server_group: Optional[int] = None,
            script: Optional[Path] = None) -> Measurement:
    cpu_before = group_cpu_seconds(server_group) if server_group else 0.0
    command = [
        "wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{seconds}s",
        "--latency", *(["-s", str(script)] if script else []), url,
    ]
    done = subprocess.run(command, capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0:
        said = (done.stderr + done.stdout).strip().splitlines()[:3]
        raise BenchError(f"wrk failed ({done.returncode}): {' / '.join(said)}")
    measured = parse_wrk(done.stdout)
    if server_group and measured.requests:
        measured.cpu_us = (group_cpu_seconds(server_group) - cpu_before) / measured.requests * 1e6
    return measured


# --------------------------------------------------------------------- runs


def measure(server: Server, args: argparse.Namespace, routes: List[Route]) -> Outcome:
    routes = [r for r in routes if r.name in server.routes]
    if not routes:
        return Outcome(server.name, note="skipped: it serves none of the chosen routes")
    reason = server.unavailable()
    if reason:
        return Outcome(server.name, note=f"skipped: {reason}")
    RESULTS.mkdir(parents=True, exist_ok=True)
    log = RESULTS / f"{server.name}.log"
    port = free_port(args.host)
    with open(log, "wb") as log_file:
        # stdout goes nowhere: access logs would otherwise fill the disk.
        proc = subprocess.Popen(
            server.command(args.host, port, args.workers), cwd=ROOT, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=log_file, start_new_session=True,
            env={**os.environ, **server.env},
        )
    outcome = Outcome(server.name, processes=1 if server.single_process else args.workers)
    try:
        wait_until_serving(proc, args.host, port, log, args.start_timeout)
        check_answers(args.host, port, routes)
        for route in routes:
            url = f"http://{args.host}:{port}{route.target}"
            script = wrk_script(route)
            if args.warmup > 0:
                run_wrk(url, args, args.warmup, script=script)
            # Other work on the machine only ever lowers a figure: keep the best.
            runs = [run_wrk(url, args, args.duration, proc.pid, script) for _ in range(args.repeat)]
            outcome.routes[route.name] = max(runs, key=lambda m: m.rps)
            if proc.poll() is not None:
                raise BenchError(f"exited with status {proc.returncode} under load:\n{tail(log)}")
            report_progress(server.name, route.name, outcome.routes[route.name])
    except (BenchError, OSError, http.client.HTTPException, ValueError,
            subprocess.TimeoutExpired) as error:
        outcome.note = f"failed: {error}"
    finally:
        stop(proc)
    return outcome


def report_progress(server: str, route: str, m: Measurement) -> None:
    note = f"  [{'; '.join(m.problems)}]" if m.problems else ""
    cpu = f"  cpu {m.cpu_us:6.2f} us/req" if m.cpu_us is not None else ""
    print(f"  {server:<18} {route:<11} {m.rps:>11,.0f} req/s  p99 {m.p99_ms:8.2f} ms{cpu}{note}",
          file=sys.stderr, flush=True)


def read_ceiling(value: Optional[str]) -> tuple[Optional[float], str]:
    """The native plaintext ceiling in req/s: a number, or a file holding one."""
    if value is None:
        if not DEFAULT_CEILING_FILE.exists():
            return None, f"none given (--ceiling, or a figure in {rel(DEFAULT_CEILING_FILE)})"
        value = str(DEFAULT_CEILING_FILE)
    try:
        return float(value), "--ceiling"
    except ValueError:
        pass
    path = Path(value)
    try:
        number = re.search(r"\d+(?:\.\d+)?", path.read_text())
    except OSError as error:
        raise SystemExit(f"bench: cannot read the ceiling file: {error}")
    if not number:
        raise SystemExit(f"bench: no figure in the ceiling file {value}")
    return float(number.group()), rel(path)


def rel(path: Path) -> str:
    try:
        return str(path.resolve().relative_to(ROOT))
    except ValueError:
        return str(path)


# ------------------------------------------------------------------- report


def report(outcomes: List[Outcome], routes: List[Route], ceiling: Optional[float],
           ceiling_source: str, args: argparse.Namespace) -> str:
    ours = next((o for o in outcomes if o.server == OMBREL), None)
    lines = [
        f"wrk -t{args.threads} -c{args.connections} -d{args.duration}s on {args.host}"
        f"{f', best of {args.repeat}' if args.repeat > 1 else ''}, "
        f"{os.cpu_count()} cores shared by wrk and the server, "
        f"{args.workers} worker process{'es' if args.workers > 1 else ''} per server "
        f"(a server marked * runs one whatever the count), "
        f"load average before the run {args.load_before:.2f}",
        "",
        f"| {'route':<11} | {'server':<18} | {'req/s':>10} | {'p99 ms':>8} | {'ombrel ÷ server':>15} "
        f"| {'cpu µs/req':>10} | {'server ÷ ombrel cpu':>19} |",
        f"|{'-' * 13}|{'-' * 20}|{'-' * 12}|{'-' * 10}|{'-' * 17}|{'-' * 12}|{'-' * 21}|",
    ]
    for route in routes:
        for outcome in outcomes:
            m = outcome.routes.get(route.name)
            if m is None:
                continue
            ratio, cpu_ratio = "-", "-"
            if ours and route.name in ours.routes and outcome is not ours:
                mine = ours.routes[route.name]
                ratio = f"{mine.rps / m.rps:.2f}"
                if mine.cpu_us and m.cpu_us:
                    cpu_ratio = f"{m.cpu_us / mine.cpu_us:.2f}"
            cpu = f"{m.cpu_us:.2f}" if m.cpu_us is not None else "-"
            flag = " !" if m.problems else ""
            name = outcome.server + ("*" if outcome.processes != args.workers else "")
            lines.append(
                f"| {route.name:<11} | {name:<18} | {m.rps:>10,.0f} | "
                f"{m.p99_ms:>8.2f} | {ratio:>15} | {cpu:>10} | {cpu_ratio:>19} |{flag}"
            )
    lines.append("")
    if ceiling is None:
        lines.append(f"native ceiling: {ceiling_source}")
    else:
        plain = ours.routes.get("plaintext") if ours else None
        ratio = f"{plain.rps / ceiling:.2f}" if plain else "- (no ombrel plaintext figure)"
        lines.append(
            f"ombrel ÷ native ceiling (plaintext {ceiling:,.0f} req/s, from {ceiling_source}): {ratio}"
        )
    for outcome in outcomes:
        if outcome.note:
            lines.append(f"{outcome.server}: {outcome.note}")
        for name, m in outcome.routes.items():
            if m.problems:
                lines.append(f"{outcome.server} {name} (!): {'; '.join(m.problems)}")
    return "\n".join(lines)


def save(outcomes: List[Outcome], ceiling: Optional[float], args: argparse.Namespace) -> Path:
    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    path = RESULTS / f"python-{stamp}.json"
    RESULTS.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps({
        "wrk": {"threads": args.threads, "connections": args.connections,
                "duration_s": args.duration, "repeat": args.repeat},
        "workers": args.workers,
        "native_ceiling_rps": ceiling,
        "servers": {
            o.server: {"note": o.note, "processes": o.processes,
                       "routes": {r: vars(m) for r, m in o.routes.items()}}
            for o in outcomes
        },
    }, indent=2))
    return path


def parse_args(argv: List[str], server_names: List[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description="Benchmark Ombrel beside Starlette, FastAPI and Granian with wrk.")
    parser.add_argument("--threads", type=int, default=2, help="wrk threads (default 2)")
    parser.add_argument("--connections", type=int, default=64, help="wrk connections (default 64)")
    parser.add_argument("--duration", type=whole_seconds, default=5,
                        help="whole seconds measured per route (default 5)")
    parser.add_argument("--warmup", type=whole_seconds, default=1,
                        help="whole seconds of load before each measurement, 0 for none (default 1)")
    parser.add_argument("--repeat", type=int, default=1,
                        help="measured runs per route; the best is reported (default 1)")
    parser.add_argument("--workers", type=int, default=1,
                        help="worker processes per server; socketify always runs one (default 1)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--servers", default=",".join(server_names),
                        help=f"comma-separated subset of {','.join(server_names)}")
    parser.add_argument("--routes", default=",".join(r.name for r in ROUTES),
                        help="comma-separated subset of the routes")
    parser.add_argument("--ceiling", help="native plaintext ceiling in req/s, or a file holding the figure "
                        f"(default: {rel(DEFAULT_CEILING_FILE)} if present)")
    parser.add_argument("--ombrel-python", default=str(ROOT / ".venv" / "bin" / "python"),
                        help="the interpreter that has ombrel_framework installed (default .venv)")
    parser.add_argument("--start-timeout", type=float, default=30, help="seconds a server may take to start")
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def whole_seconds(text: str) -> int:
    seconds = int(text)  # wrk takes whole seconds only
    if seconds < 0:
        raise ValueError(text)
    return seconds


def pick(names: str, known: List[str], what: str) -> List[str]:
    chosen = [n for n in names.split(",") if n]
    unknown = [n for n in chosen if n not in known]
    if unknown:
        raise SystemExit(f"bench: unknown {what}: {', '.join(unknown)} (known: {', '.join(known)})")
    return chosen


def main(argv: List[str]) -> int:
    names = [OMBREL, OMBREL_LOG_OFF] + [s.name for s in peer_servers(sys.executable)]
    args = parse_args(argv, names)
    ours = [ombrel_server(args.ombrel_python), ombrel_server(args.ombrel_python, OMBREL_LOG_OFF, "off")]
    servers = {s.name: s for s in ours + peer_servers(sys.executable)}
    chosen = pick(args.servers, names, "server")
    route_names = pick(args.routes, [r.name for r in ROUTES], "route")
    routes = [r for r in ROUTES if r.name in route_names]
    ceiling, ceiling_source = read_ceiling(args.ceiling)
    # Other work on the machine skews every figure; the table says how busy it was.
    args.load_before = os.getloadavg()[0]

    outcomes = []
    for name in chosen:
        print(f"bench: {name}", file=sys.stderr, flush=True)
        outcomes.append(measure(servers[name], args, routes))
        if outcomes[-1].note:
            print(f"  {name}: {outcomes[-1].note}", file=sys.stderr, flush=True)

    print(report(outcomes, routes, ceiling, ceiling_source, args))
    print(f"\nraw figures: {rel(save(outcomes, ceiling, args))}")
    return 0 if any(o.routes for o in outcomes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
