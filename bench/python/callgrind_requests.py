"""Instructions per request, counted by callgrind: what a feature costs the
server whatever else runs on the machine.

Serves a one-route plaintext App under `valgrind --tool=callgrind`, sends
`--small` and then `--large` requests on one keep-alive connection in two
runs, and prints (I(large) - I(small)) / (large - small): the instructions
of one request, with the start and the stop taken out. Every thread of the
server process is counted (the Python handler included) but the main one,
whose 50 ms polls in `listen` count with wall time, not with requests.

    .venv/bin/python bench/python/callgrind_requests.py --variant plain
    .venv/bin/python bench/python/callgrind_requests.py --variant metrics
    PYTHONPATH=/path/to/other/build .venv/bin/python bench/python/callgrind_requests.py

Variants: plain (no feature), metrics (App.metrics()), cors (App.cors(...)
and plain requests without an Origin), preflight (every request a CORS
preflight, answered natively).
"""

from __future__ import annotations

import argparse
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

from cpu_per_request import exchange  # one request, its answer read whole

APP = """
import os
from ombrel_framework import _ombrel
app = _ombrel.App()
app.route("GET", "/plaintext", lambda request: "Hello, World!")
variant = os.environ["VARIANT"]
if variant == "metrics":
    app.metrics()
if variant in ("cors", "preflight"):
    app.cors(["https://app.example"])
app.listen("127.0.0.1", int(os.environ["PORT"]))
"""

PLAIN = b"GET /plaintext HTTP/1.1\r\nhost: x\r\n\r\n"
PREFLIGHT = (
    b"OPTIONS /plaintext HTTP/1.1\r\nhost: x\r\norigin: https://app.example\r\n"
    b"access-control-request-method: GET\r\n\r\n"
)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drive(port: int, count: int, request: bytes) -> None:
    deadline = time.monotonic() + 120
    while True:
        try:
            connection = socket.create_connection(("127.0.0.1", port), timeout=60)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    with connection:
        for _ in range(count):
            exchange(connection, request)


def instructions(variant: str, count: int) -> int:
    port = free_port()
    folder = tempfile.mkdtemp(prefix="ombrel-callgrind-")
    env = dict(os.environ, PORT=str(port), VARIANT=variant)
    env.setdefault("OMBREL_ENV", "bench")
    server = subprocess.Popen(
        [
            "valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={folder}/out",
            sys.executable, "-c", APP,
        ],
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        drive(port, count, PREFLIGHT if variant == "preflight" else PLAIN)
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=300)
    total = 0
    for path in glob.glob(f"{folder}/out-*"):
        if path.endswith("-01"):
            continue  # the main thread
        with open(path) as dump:
            for line in dump:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--variant", default="plain", choices=["plain", "metrics", "cors", "preflight"])
    parser.add_argument("--small", type=int, default=200)
    parser.add_argument("--large", type=int, default=1200)
    args = parser.parse_args()
    small = instructions(args.variant, args.small)
    large = instructions(args.variant, args.large)
    print(f"{args.variant}: {(large - small) / (args.large - args.small):.0f} instructions per request")


if __name__ == "__main__":
    main()
