"""How long `ombrel run` takes to exit after SIGINT or SIGTERM when idle:
one and two workers, with and without an idle keep-alive connection. Prints
the best, median and worst of several runs per case, in milliseconds."""

import http.client
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

APP = "from ombrel_framework import _ombrel\napp = _ombrel.App()\napp.route('GET', '/', lambda request: 'ok')\n"
RUNS = int(os.environ.get("RUNS", "7"))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ready(port: int, workers: int) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                time.sleep(0.3 if workers > 1 else 0)  # let every worker bind
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError("not serving")


def once(folder: str, signo: int, workers: int, idle_connection: bool) -> float:
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "ombrel_framework", "run", "shut:app", "--port", str(port), "--workers", str(workers)],
        cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    ready(port, workers)
    connection = None
    if idle_connection:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        connection.request("GET", "/")
        connection.getresponse().read()
    started = time.monotonic()
    proc.send_signal(signo)
    proc.wait(timeout=30)
    elapsed = time.monotonic() - started
    if connection is not None:
        connection.close()
    return elapsed * 1000


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "shut.py"), "w") as module:
            module.write(APP)
        print("| signal | workers | idle keep-alive connection | best ms | median ms | worst ms |")
        print("|---|---|---|---|---|---|")
        for signo in (signal.SIGINT, signal.SIGTERM):
            for workers in (1, 2):
                for idle in (False, True):
                    times = [once(folder, signo, workers, idle) for _ in range(RUNS)]
                    print(f"| {signal.Signals(signo).name} | {workers} | {'yes' if idle else 'no'} | "
                          f"{min(times):.0f} | {statistics.median(times):.0f} | {max(times):.0f} |", flush=True)


if __name__ == "__main__":
    main()
