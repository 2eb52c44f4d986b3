"""A redis-server of the test's own, on a free loopback port (or a unix
socket, or TLS with a CA the test makes), with persistence off; and a tiny
client speaking the wire protocol, to look behind the cache's back.

redis-server is not ours, so it starts without the sanitizer preload
(sanitizers.py); the extension under test still runs sanitized."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

from sanitizers import unsanitized_environment
from serving.server import free_port

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"


def make_tls_files(folder: Path) -> dict[str, Path]:
    """A CA and a server certificate it signed, for 127.0.0.1 and localhost."""
    files = {name: folder / f"{name}" for name in ("ca.key", "ca.crt", "server.key", "server.csr", "server.crt")}
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True,  # noqa: E731
                                       env=unsanitized_environment())
    run("req", "-x509", *ec, "-keyout", files["ca.key"], "-out", files["ca.crt"], "-days", "1", "-subj", "/CN=test CA")
    run("req", *ec, "-keyout", files["server.key"], "-out", files["server.csr"], "-subj", "/CN=localhost")
    san = folder / "san.ext"
    san.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", files["server.csr"], "-CA", files["ca.crt"], "-CAkey", files["ca.key"],
        "-CAcreateserial", "-out", files["server.crt"], "-days", "1", "-extfile", san)
    return files


class RedisServer:
    def __init__(self, folder: Path, *, password: str | None = None, tls: bool = False, unix: bool = False):
        self.folder = folder
        self.password = password
        self.port = free_port()
        self.socket_path = str(folder / "redis.sock") if unix else None
        self.tls_files = make_tls_files(folder) if tls else None
        self.proc: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        auth = f":{self.password}@" if self.password else ""
        if self.socket_path:
            return f"unix://{auth}{self.socket_path}"
        return f"{'rediss' if self.tls_files else 'redis'}://{auth}127.0.0.1:{self.port}/0"

    def start(self) -> "RedisServer":
        args = [REDIS_SERVER, "--save", "", "--appendonly", "no", "--bind", "127.0.0.1", "--dir", str(self.folder)]
        if self.tls_files:
            files = self.tls_files
            args += ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", str(files["server.crt"]),
                     "--tls-key-file", str(files["server.key"]), "--tls-ca-cert-file", str(files["ca.crt"]),
                     "--tls-auth-clients", "no"]
        else:
            args += ["--port", str(self.port)]
        if self.socket_path:
            args += ["--unixsocket", self.socket_path]
        if self.password:
            args += ["--requirepass", self.password]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=unsanitized_environment())
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                if not self.socket_path or os.path.exists(self.socket_path):
                    return self
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"redis-server did not start (exit {self.proc.poll()})")
            time.sleep(0.01)

    def stop(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None

    def command(self, *args: str | bytes) -> bytes:
        """One command over plain TCP; its raw reply."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as conn:
            wire = b""
            if self.password:
                wire += encode("AUTH", self.password)
            wire += encode(*args)
            conn.sendall(wire + encode("QUIT"))
            chunks = []
            while data := conn.recv(65536):
                chunks.append(data)
        reply = b"".join(chunks)
        if self.password:
            reply = reply.removeprefix(b"+OK\r\n")
        return reply.removesuffix(b"+OK\r\n")


def encode(*args: str | bytes) -> bytes:
    parts = [b"*%d\r\n" % len(args)]
    for arg in args:
        data = arg.encode() if isinstance(arg, str) else arg
        parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
    return b"".join(parts)
