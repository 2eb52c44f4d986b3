"""Runs an app in a subprocess on a free loopback port, for tests that need a
real server: its stdout and stderr are kept for exact-byte checks."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass, field

# Serves `app` from the test's source, reports how listen() ended on stdout,
# and serves a second time when SECOND_RUN is set (a second server in the
# same process after the first one stopped; it alone answers /second).
# IN_THREAD runs listen() on a thread other than the main one.
BOOTSTRAP = r"""
import os, sys
{source}
def _serve():
    try:
        app.listen("127.0.0.1", int(os.environ["PORT"]))
        print("listen returned", flush=True)
    except KeyboardInterrupt as exc:
        print(f"KeyboardInterrupt: {{exc}}", flush=True)
    except Exception as exc:
        print(f"{{type(exc).__name__}}: {{exc}}", flush=True)
if os.environ.get("IN_THREAD"):
    import threading
    worker = threading.Thread(target=_serve)
    worker.start()
    worker.join()
else:
    _serve()
if os.environ.get("SECOND_RUN"):
    print("second run", flush=True)
    app.route("GET", "/second", lambda request: "second")
    _serve()
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port: int, proc: subprocess.Popen, timeout: float = 15.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            out, err = proc.communicate()
            raise RuntimeError(f"server exited early: {out!r} {err!r}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on {port}")


@dataclass
class Server:
    proc: subprocess.Popen
    port: int
    stdout: bytes = b""
    stderr: bytes = b""
    extra_env: dict = field(default_factory=dict)

    def request(self, raw: bytes, timeout: float = 10.0) -> bytes:
        """Sends raw bytes, returns everything read until the server closes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(raw)
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
        return b"".join(chunks)

    def stop(self, signo=signal.SIGTERM, timeout: float = 20.0) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(signo)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise
        self.stdout += out or b""
        self.stderr += err
        return self.proc.returncode


def start_server(source: str, env: dict | None = None, cwd: str | None = None, quiet: bool = False) -> Server:
    """`quiet` sends the access log to /dev/null (long runs would fill the pipe)."""
    port = free_port()
    full_env = dict(os.environ, PORT=str(port), PYTHONUNBUFFERED="1")
    full_env.update(env or {})
    code = BOOTSTRAP.format(source=textwrap.dedent(source))
    proc = subprocess.Popen(
        [sys.executable, "-c", code],
        stdout=subprocess.DEVNULL if quiet else subprocess.PIPE,
        stderr=subprocess.PIPE,
        env=full_env,
        cwd=cwd,
    )
    server = Server(proc, port)
    try:
        wait_for_port(port, proc)
    except Exception:
        proc.kill()
        proc.communicate()
        raise
    return server
