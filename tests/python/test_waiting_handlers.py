"""Handlers that wait (blocking calls, awaitables) hold up nobody else, and
stopping the server while they wait is bounded, announced and clean."""

import os
import signal
import socket
import time

import pytest

from polling import eventually
from serving.server import start_server

SHUTDOWN_LINE = b"\x1b[33mombrel: shutting down\x1b[0m\n"

# /block/{n} sleeps until the test creates the RELEASE file; every waiting
# handler adds a line to the MARKS file, which the test reads while every
# thread may be busy.
WAITING_APP = r"""
import asyncio, os, time
from ombrel_framework import _ombrel, settings
settings.merge({{"server": {server}}})
app = _ombrel.App()
marks, released = os.environ["MARKS"], os.environ["RELEASE"]

def block(request):
    with open(marks, "a") as f:
        f.write("sync\n")
    while not os.path.exists(released):
        time.sleep(0.01)
    return "released"

async def await_event(request):
    with open(marks, "a") as f:
        f.write("async\n")
    await asyncio.Event().wait()

async def trivial_async(request):
    return "async"

app.route("GET", "/block/{{n}}", block)
app.route("GET", "/await/{{n}}", await_event)
app.route("GET", "/sync", lambda request: "sync")
app.route("GET", "/async", trivial_async)
"""


def open_request(port: int, path: str) -> socket.socket:
    client = socket.create_connection(("127.0.0.1", port), timeout=30)
    client.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
    return client


def read_answer(client: socket.socket) -> bytes:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = client.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(head.split(b"content-length: ")[1].split(b"\r\n")[0]) if b"content-length: " in head else 0
    while len(body) < length:
        body += client.recv(65536)
    return head.split(b"\r\n")[0] + b" " + body


def quick(port: int, path: str) -> bytes:
    with open_request(port, path) as client:
        client.settimeout(10)  # generous: it must not wait for the blocked ones
        return read_answer(client)


def wait_for_marks(path, kind: str, count: int, timeout: float = 30.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and open(path).read().count(kind + "\n") >= count:
            return
        time.sleep(0.02)
    raise AssertionError(f"only {open(path).read().count(kind)} {kind} handlers started")


def threads_named(pid: int, name: str) -> int:
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                count += comm.read().strip() == name
        except OSError:
            pass
    return count


def serve_waiting(folder, server="{}"):
    """The server, its marks file and the file whose creation releases /block."""
    marks, release = folder / "marks", folder / "release"
    srv = start_server(WAITING_APP.format(server=server), env={"MARKS": str(marks), "RELEASE": str(release)})
    return srv, marks, release


def test_blocked_and_awaiting_handlers_hold_up_no_other_request(tmp_path):
    srv, marks, release = serve_waiting(tmp_path)
    blocked, awaiting = [], []
    try:
        # More blocked handlers than worker threads, and many awaitables in flight.
        blocked = [open_request(srv.port, f"/block/{i}") for i in range(4)]
        awaiting = [open_request(srv.port, f"/await/{i}") for i in range(70)]
        wait_for_marks(marks, "sync", 4)
        wait_for_marks(marks, "async", 70)
        assert quick(srv.port, "/sync") == b"HTTP/1.1 200 OK sync"
        assert quick(srv.port, "/async") == b"HTTP/1.1 200 OK async"
        assert quick(srv.port, "/nowhere") == b"HTTP/1.1 404 Not Found Not Found"
        release.touch()
        assert [read_answer(c) for c in blocked] == [b"HTTP/1.1 200 OK released"] * 4
    finally:
        for client in blocked + awaiting:
            client.close()
        srv.stop()


def test_thread_counts_follow_the_settings(tmp_path):
    srv, marks, release = serve_waiting(tmp_path, '{"threads": 3, "blocking_threads": 2}')
    blocked = []
    try:
        # Three workers held up by blocked handlers, then a fourth handler on
        # the first spare worker; the second and last spare serves the rest.
        blocked = [open_request(srv.port, f"/block/{i}") for i in range(4)]
        wait_for_marks(marks, "sync", 4)
        assert quick(srv.port, "/nowhere") == b"HTTP/1.1 404 Not Found Not Found"
        assert threads_named(srv.proc.pid, "ombrel-worker") == 5
        release.touch()
        assert [read_answer(c) for c in blocked] == [b"HTTP/1.1 200 OK released"] * 4
    finally:
        for client in blocked:
            client.close()
        srv.stop()


def test_the_server_serves_on_after_its_spare_workers_leave(tmp_path):
    srv, marks, release = serve_waiting(tmp_path, '{"threads": 2}')
    try:
        # Whether the last spare leaves work behind depends on timing: a few rounds.
        for round in range(5):
            # Two spares join the two workers, then leave once the handlers end.
            blocked = [open_request(srv.port, f"/block/{round}-{i}") for i in range(4)]
            wait_for_marks(marks, "sync", 4 * (round + 1))
            release.touch()
            assert [read_answer(c) for c in blocked] == [b"HTTP/1.1 200 OK released"] * 4
            for client in blocked:
                client.close()
            release.unlink()
            assert eventually(lambda: threads_named(srv.proc.pid, "ombrel-worker") == 2)
            # The work the last spare left queued must not wait for a later one.
            for _ in range(10):
                assert quick(srv.port, "/sync") == b"HTTP/1.1 200 OK sync"
    finally:
        srv.stop()


def test_stop_with_handlers_blocked_is_announced_and_bounded(tmp_path):
    srv, marks, _ = serve_waiting(tmp_path)
    clients = [open_request(srv.port, f"/block/{i}") for i in range(3)]
    clients.append(open_request(srv.port, "/await/0"))
    wait_for_marks(marks, "sync", 3)
    wait_for_marks(marks, "async", 1)
    started = time.monotonic()
    srv.stop(signal.SIGTERM, timeout=30)
    stopped = time.monotonic() - started
    for client in clients:
        client.close()
    assert srv.stderr == SHUTDOWN_LINE
    assert srv.stdout.endswith(b"KeyboardInterrupt: Interrupted\n")
    assert srv.proc.returncode == 0
    # The grace for handlers still running is 2 s; the rest is the process ending.
    assert stopped < 4, stopped


def test_stopping_with_awaitables_in_flight_is_clean_every_time(tmp_path):
    for cycle in range(3):
        folder = tmp_path / str(cycle)
        folder.mkdir()
        srv, marks, _ = serve_waiting(folder)
        clients = [open_request(srv.port, f"/await/{i}") for i in range(5)]
        wait_for_marks(marks, "async", 5)
        srv.stop(signal.SIGTERM if cycle % 2 == 0 else signal.SIGINT)
        for client in clients:
            client.close()
        assert srv.proc.returncode == 0, (cycle, srv.stderr)
        assert srv.stderr == SHUTDOWN_LINE, cycle


# A handler left running at the end of the grace wakes while the interpreter
# is shutting down: the interpreter ends its thread, and the process must
# still end normally. The object's __del__ runs during finalization and lets
# the handler wake exactly then.
LEFT_BEHIND_APP = r"""
import threading, time, os
from ombrel_framework import _ombrel
app = _ombrel.App()
release = threading.Event()

def block(request):
    with open(os.environ["MARKS"], "a") as f:
        f.write("sync\n")
    release.wait()
    return "late"

class WakeAtExit:
    def __init__(self):
        self.release, self.sleep = release, time.sleep
    def __del__(self):
        self.release.set()
        self.sleep(0.5)  # lets the woken handler thread run into the finalizing interpreter

wake_at_exit = WakeAtExit()
app.route("GET", "/block", block)
"""


@pytest.mark.parametrize("blocked", [1, 3], ids=["on-a-worker", "on-the-pool-too"])
def test_a_handler_waking_during_interpreter_exit_ends_quietly(tmp_path, blocked):
    marks = tmp_path / "marks"
    srv = start_server(LEFT_BEHIND_APP, env={"MARKS": str(marks)})
    clients = [open_request(srv.port, "/block") for _ in range(blocked)]
    wait_for_marks(marks, "sync", blocked)
    srv.stop(signal.SIGTERM, timeout=30)
    for client in clients:
        client.close()
    assert srv.proc.returncode == 0, srv.stderr
    assert srv.stdout.endswith(b"KeyboardInterrupt: Interrupted\n")
    assert srv.stderr == SHUTDOWN_LINE
