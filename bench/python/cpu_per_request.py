"""Server CPU time per request (user + system, all threads, from /proc) for
the production batteries, beside Starlette under uvicorn: a CORS preflight,
and a route behind one app-wide middleware that reads a signed session. One
keep-alive connection sends the requests one after another, so the figure
is the server's own work per request whatever else runs on the machine.
Every server runs in the same run; best of `--repeat`.

    bench/.venv must exist (bench/python/peers_venv.sh), then:
    .venv/bin/python bench/python/cpu_per_request.py [--requests 20000] [--repeat 3]
"""

from __future__ import annotations

import argparse
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PEERS_PYTHON = ROOT / "bench" / ".venv" / "bin" / "python"
SECRET = "b" * 32

OMBREL = """
import os
from ombrel_framework import _ombrel, settings
settings.merge({"server": {"access_log": "off", "threads": 1}})
app = _ombrel.App()
app.route("GET", "/plaintext", lambda request: "Hello, World!")
variant = os.environ["VARIANT"]
if variant == "preflight":
    app.cors(["https://app.example"])
if variant == "session":
    app.sessions(os.environ["SECRET"])
    def passthrough(request, call_next):
        return call_next(request)
    app.middleware(passthrough)
    app.route("GET", "/login", lambda request: request["state"]["session"].update(user="ann") or "in")
    app.route("GET", "/me", lambda request: request["state"]["session"].get("user", "nobody"))
app.listen("127.0.0.1", int(os.environ["PORT"]))
"""

STARLETTE = """
import os
from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.middleware.sessions import SessionMiddleware
from starlette.responses import PlainTextResponse
from starlette.routing import Route

class Passthrough:
    # One pure ASGI middleware: the lightest form Starlette has.
    def __init__(self, app):
        self.app = app
    async def __call__(self, scope, receive, send):
        await self.app(scope, receive, send)

async def plaintext(request):
    return PlainTextResponse("Hello, World!")
async def login(request):
    request.session["user"] = "ann"
    return PlainTextResponse("in")
async def me(request):
    return PlainTextResponse(request.session.get("user", "nobody"))

variant = os.environ["VARIANT"]
middleware = []
if variant == "preflight":
    middleware = [Middleware(CORSMiddleware, allow_origins=["https://app.example"], allow_methods=["GET", "POST"])]
if variant == "session":
    middleware = [Middleware(Passthrough), Middleware(SessionMiddleware, secret_key=os.environ["SECRET"])]
app = Starlette(routes=[Route("/plaintext", plaintext), Route("/login", login), Route("/me", me)],
                middleware=middleware)
"""

REQUESTS = {
    "plaintext": b"GET /plaintext HTTP/1.1\r\nhost: x\r\n\r\n",
    "preflight": (
        b"OPTIONS /plaintext HTTP/1.1\r\nhost: x\r\norigin: https://app.example\r\n"
        b"access-control-request-method: GET\r\n\r\n"
    ),
    "session": b"GET /me HTTP/1.1\r\nhost: x\r\ncookie: %s\r\n\r\n",
}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def exchange(connection: socket.socket, request: bytes) -> bytes:
    connection.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += connection.recv(65536)
    head, _, body = answer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += connection.recv(65536)
    return head


def connect(port: int, proc: subprocess.Popen) -> socket.socket:
    deadline = time.monotonic() + 30
    while True:
        if proc.poll() is not None:
            raise RuntimeError("the server ended before it served")
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def measure(server: str, variant: str, requests: int) -> float:
    port = free_port()
    env = dict(os.environ, PORT=str(port), VARIANT=variant, SECRET=SECRET)
    if server == "ombrel":
        command = [sys.executable, "-c", OMBREL]
    else:
        folder = Path(f"/tmp/ombrel-bench-starlette-{os.getpid()}")
        folder.mkdir(exist_ok=True)
        (folder / "starlette_batteries.py").write_text(textwrap.dedent(STARLETTE))
        command = [str(PEERS_PYTHON), "-m", "uvicorn", "starlette_batteries:app", "--port", str(port),
                   "--no-access-log", "--log-level", "warning", "--app-dir", str(folder)]
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        with connect(port, proc) as connection:
            request = REQUESTS[variant]
            if variant == "session":
                head = exchange(connection, b"GET /login HTTP/1.1\r\nhost: x\r\n\r\n")
                cookie = next(line.split(b":", 1)[1].split(b";")[0].strip()
                              for line in head.split(b"\r\n") if line.lower().startswith(b"set-cookie:"))
                request = request % cookie
                assert exchange(connection, request).startswith(b"HTTP/1.1 200")
            for _ in range(min(1000, requests)):  # warm-up
                exchange(connection, request)
            before = cpu_seconds(proc.pid)
            for _ in range(requests):
                exchange(connection, request)
            return (cpu_seconds(proc.pid) - before) / requests
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rows = [("ombrel", "plaintext"), ("ombrel", "preflight"), ("starlette", "preflight"),
            ("ombrel", "session"), ("starlette", "session")]
    best = {row: min(measure(*row, args.requests) for _ in range(args.repeat)) for row in rows}
    for (server, variant), seconds in best.items():
        print(f"{server:10} {variant:10} {seconds * 1e6:8.2f} µs CPU/request")
    print(f"preflight / ombrel plaintext: {best['ombrel', 'preflight'] / best['ombrel', 'plaintext']:.2f}")
    print(f"preflight ombrel / starlette: {best['ombrel', 'preflight'] / best['starlette', 'preflight']:.2f}")
    print(f"session ombrel / starlette:   {best['ombrel', 'session'] / best['starlette', 'session']:.2f}")


if __name__ == "__main__":
    main()
