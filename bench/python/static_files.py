"""Static files and compression, every server in one run, best of N.

  static-1k   GET of a 1 KiB file under /static with wrk: req/s and the
              server's CPU per request. Also the native server's constant
              /plaintext route (bench/native/ombrel_plaintext.cpp, which
              serves the same directory natively with OMBREL_BENCH_STATIC).
  json-gzip   a ~100 KiB JSON answer compressed with gzip at level 6
              (Accept-Encoding: gzip): req/s, CPU per request, coded size.
  1gib        a 1 GiB (sparse) file read by curl: GiB/s, server CPU per GiB,
              server RSS at its peak against idle.

Servers: ombrel (apps/static_ombrel.py through `ombrel run`), ombrel-native
(build/bench), starlette-uvicorn (apps/static_starlette.py: StaticFiles,
FileResponse, GZipMiddleware) and granian (its static route, --static-path-*,
in front of apps/rsgi_app.py). Start it through bench/python/static_files.sh.
Server CPU is user + system time of the server's process group from /proc.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import APPS, RESULTS, ROOT, BenchError, free_port, group_cpu_seconds, parse_wrk, stop, tail  # noqa: E402
from streaming import RssSampler, group_memory_kib, http_get  # noqa: E402

GIB = 1 << 30
NATIVE = ROOT / "build" / "bench" / "bench" / "ombrel_plaintext"


@dataclass
class Server:
    name: str
    command: List[str]
    env: Dict[str, str] = field(default_factory=dict)
    # target of each measurement; a measurement it lacks is left out
    targets: Dict[str, str] = field(default_factory=dict)


def make_servers(ombrel_python: str, root: Path) -> List[Server]:
    common = {"STATIC_ROOT": str(root)}
    return [
        Server("ombrel", [ombrel_python, "-m", "ombrel_framework", "run", "static_ombrel:create_app",
                          "--host", "{host}", "--port", "{port}"],
               {"PYTHONPATH": str(APPS), **common},
               {"static-1k": "/static/1k.txt", "json-gzip": "/json", "1gib": "/static/big.bin"}),
        Server("ombrel-native", [str(NATIVE), "{port}"], {"OMBREL_BENCH_STATIC": str(root)},
               {"plaintext": "/plaintext", "static-1k": "/static/1k.txt", "1gib": "/static/big.bin"}),
        Server("starlette-uvicorn", [sys.executable, "-m", "uvicorn", "static_starlette:app", "--app-dir", str(APPS),
                                     "--host", "{host}", "--port", "{port}", "--loop", "uvloop", "--http",
                                     "httptools", "--no-access-log", "--log-level", "warning"],
               common, {"static-1k": "/static/1k.txt", "json-gzip": "/json", "1gib": "/big"}),
        Server("granian", [sys.executable, "-m", "granian", "rsgi_app:app", "--working-dir", str(APPS),
                           "--interface", "rsgi", "--host", "{host}", "--port", "{port}", "--loop", "uvloop",
                           "--http", "1", "--no-ws", "--no-access-log", "--log-level", "warning",
                           "--static-path-route", "/static", "--static-path-mount", str(root)],
               {}, {"static-1k": "/static/1k.txt", "1gib": "/static/big.bin"}),
    ]


class Running:
    def __init__(self, server: Server, host: str) -> None:
        self.server, self.host, self.port = server, host, free_port(host)
        RESULTS.mkdir(parents=True, exist_ok=True)
        self.log = RESULTS / f"static-{server.name}.log"
        command = [part.replace("{host}", host).replace("{port}", str(self.port)) for part in server.command]
        with open(self.log, "wb") as log_file:
            self.proc = subprocess.Popen(command, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=log_file, start_new_session=True, env={**os.environ, **server.env})
        probe = next(iter(server.targets.values()))
        deadline = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise BenchError(f"{server.name} exited with {self.proc.returncode}:\n{tail(self.log)}")
            try:
                if http_get(host, self.port, probe, 1.0).startswith(b"HTTP/1.1 200"):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                stop(self.proc)
                raise BenchError(f"{server.name} not serving after 30 s:\n{tail(self.log)}")
            time.sleep(0.1)

    def cpu(self) -> float:
        return group_cpu_seconds(self.proc.pid)

    def __enter__(self) -> "Running":
        return self

    def __exit__(self, *exc: object) -> None:
        stop(self.proc)


def wrk_round(running: Running, target: str, args: argparse.Namespace, headers: List[str]) -> dict:
    url = f"http://{running.host}:{running.port}{target}"
    extra = [item for header in headers for item in ("-H", header)]
    subprocess.run(["wrk", "-t1", f"-c{args.connections}", "-d1s", *extra, url], capture_output=True, timeout=60)
    cpu0 = running.cpu()
    done = subprocess.run(["wrk", "-t1", f"-c{args.connections}", f"-d{args.duration}s", "--latency", *extra, url],
                          capture_output=True, text=True, timeout=args.duration + 60)
    cpu1 = running.cpu()
    if done.returncode != 0:
        raise BenchError(f"wrk failed: {done.stderr.strip()[:300]}")
    measured = parse_wrk(done.stdout)
    if measured.problems:
        raise BenchError(f"{running.server.name} {target}: {', '.join(measured.problems)}")
    return {"rps": measured.rps, "cpu_us": (cpu1 - cpu0) / measured.requests * 1e6, "requests": measured.requests}


def coded_size(running: Running, target: str) -> int:
    done = subprocess.run(["curl", "-s", "-H", "Accept-Encoding: gzip", "-o", "/dev/null", "-w",
                           "%{size_download} %{content_type}", f"http://{running.host}:{running.port}{target}"],
                          capture_output=True, text=True, timeout=30)
    return int(done.stdout.split()[0])


def gib_round(running: Running, target: str) -> dict:
    time.sleep(0.5)
    idle = group_memory_kib(running.proc.pid)
    cpu0 = running.cpu()
    with RssSampler(running.proc.pid, 0.02) as sampler:
        done = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download} %{time_total}",
                               f"http://{running.host}:{running.port}{target}"],
                              capture_output=True, text=True, timeout=600)
    cpu1 = running.cpu()
    size, seconds = done.stdout.split()
    if int(size) != GIB:
        raise BenchError(f"{running.server.name}: curl read {size} bytes, expected {GIB}")
    return {"gib_per_s": GIB / float(seconds) / GIB, "cpu_s_per_gib": cpu1 - cpu0,
            "rss_idle_mib": idle / 1024, "rss_growth_mib": (sampler.peak_kib - idle) / 1024}


def best(rounds: List[dict], key: str, lowest: bool) -> dict:
    return (min if lowest else max)(rounds, key=lambda r: r[key])


def measure(server: Server, args: argparse.Namespace) -> Dict[str, dict]:
    results: Dict[str, dict] = {}
    with Running(server, args.host) as running:
        for name in ("plaintext", "static-1k", "json-gzip"):
            target = server.targets.get(name)
            if target is None:
                continue
            headers = ["Accept-Encoding: gzip"] if name == "json-gzip" else []
            rounds = [wrk_round(running, target, args, headers) for _ in range(args.repeat)]
            results[name] = {"rps": best(rounds, "rps", False)["rps"], "cpu_us": best(rounds, "cpu_us", True)["cpu_us"]}
            if name == "json-gzip":
                results[name]["coded_bytes"] = coded_size(running, target)
            print(f"  {server.name:<18} {name:<10} {results[name]}", file=sys.stderr, flush=True)
        if "1gib" in server.targets and not args.skip_gib:
            http_get(args.host, running.port, server.targets["1gib"].replace("big.bin", "1k.txt"), 5.0)
            rounds = [gib_round(running, server.targets["1gib"]) for _ in range(args.repeat)]
            results["1gib"] = {"gib_per_s": best(rounds, "gib_per_s", False)["gib_per_s"],
                               "cpu_s_per_gib": best(rounds, "cpu_s_per_gib", True)["cpu_s_per_gib"],
                               "rss_idle_mib": rounds[-1]["rss_idle_mib"],
                               "rss_growth_mib": max(r["rss_growth_mib"] for r in rounds)}
            print(f"  {server.name:<18} 1gib       {results['1gib']}", file=sys.stderr, flush=True)
    return results


def report(results: Dict[str, Dict[str, dict]], args: argparse.Namespace) -> str:
    load = os.getloadavg()
    lines = [f"`bench/python/static_files.sh --duration {args.duration} --repeat {args.repeat}` "
             f"({datetime.date.today()}), load average at the end {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}", "",
             "| server | route | req/s | cpu µs/req |", "|---|---|---|---|"]
    for name, routes in results.items():
        for route in ("plaintext", "static-1k"):
            if route in routes:
                lines.append(f"| {name} | {route} | {routes[route]['rps']:,.0f} | {routes[route]['cpu_us']:.1f} |")
    lines += ["", "| server | json-gzip req/s | cpu µs/req | coded bytes |", "|---|---|---|---|"]
    for name, routes in results.items():
        if "json-gzip" in routes:
            r = routes["json-gzip"]
            lines.append(f"| {name} | {r['rps']:,.0f} | {r['cpu_us']:.1f} | {r['coded_bytes']:,} |")
    lines += ["", "| server | 1 GiB GiB/s | cpu s/GiB | RSS idle MiB | RSS growth MiB |", "|---|---|---|---|---|"]
    for name, routes in results.items():
        if "1gib" in routes:
            r = routes["1gib"]
            lines.append(f"| {name} | {r['gib_per_s']:.2f} | {r['cpu_s_per_gib']:.3f} | {r['rss_idle_mib']:.1f} | "
                         f"{r['rss_growth_mib']:.1f} |")
    return "\n".join(lines)


def main(argv: List[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--duration", type=int, default=5, help="seconds per wrk round")
    parser.add_argument("--repeat", type=int, default=3, help="rounds per measurement; the best counts")
    parser.add_argument("--connections", type=int, default=32)
    parser.add_argument("--servers", default="ombrel,ombrel-native,starlette-uvicorn,granian")
    parser.add_argument("--skip-gib", action="store_true", help="leave out the 1 GiB file")
    parser.add_argument("--ombrel-python", default=str(ROOT / ".venv" / "bin" / "python"))
    args = parser.parse_args(argv)
    wanted = args.servers.split(",")
    results: Dict[str, Dict[str, dict]] = {}
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        (root / "1k.txt").write_bytes(b"x" * 1023 + b"\n")
        with open(root / "big.bin", "wb") as big:
            big.truncate(GIB)  # sparse: every server reads the same zeros from the page cache
        for server in make_servers(args.ombrel_python, root):
            if server.name not in wanted:
                continue
            if server.name == "ombrel-native" and not NATIVE.exists():
                print(f"  {server.name}: skipped, {NATIVE} is not built (bench/native.sh builds it)", file=sys.stderr)
                continue
            try:
                results[server.name] = measure(server, args)
            except BenchError as error:
                print(f"  {server.name}: failed: {error}", file=sys.stderr)
    text = report(results, args)
    RESULTS.mkdir(parents=True, exist_ok=True)
    (RESULTS / "static_files.json").write_text(json.dumps(results, indent=2))
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
