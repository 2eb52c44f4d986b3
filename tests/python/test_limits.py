"""The opt-in production limits against hostile clients over real sockets,
and a server whose standard output was closed."""

import selectors
import socket
import time

import pytest

from serving.server import start_server

APP = r"""
from ombrel_framework import _ombrel, settings
settings.merge({{"server": {limits}}})
app = _ombrel.App()
app.route("POST", "/size", lambda request: {{"size": len(request["body"])}})
app.route("GET", "/", lambda request: "ok")
"""


@pytest.fixture
def limited(request):
    server = start_server(APP.format(limits=request.param), quiet=True)
    yield server
    server.stop()


def read_until_closed(sock, timeout=10.0):
    sock.settimeout(timeout)
    chunks = []
    while True:
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        chunks.append(data)
    return b"".join(chunks)


def closed_within(sock, seconds):
    """Whether the server closes the connection within `seconds` (bounded wait)."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connect(server):
    return socket.create_connection(("127.0.0.1", server.port), timeout=10)


@pytest.mark.parametrize("limited", ['{"max_body_bytes": 100}'], indirect=True)
@pytest.mark.parametrize(
    "head,body",
    [
        (b"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\n", b"x" * 4096),
        (b"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", b"40\r\n" + b"x" * 64 + b"\r\n" * 1 + b"40\r\n" + b"y" * 64 + b"\r\n"),
    ],
    ids=["declared", "streamed"],
)
def test_oversized_body_gets_413_and_the_connection_closes(limited, head, body):
    with connect(limited) as sock:
        sock.sendall(head + body)
        answer = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert b"connection: close\r\n" in answer


@pytest.mark.parametrize("limited", ['{"max_body_bytes": 100}'], indirect=True)
def test_a_body_within_the_limit_is_served(limited):
    with connect(limited) as sock:
        sock.sendall(b"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + b"x" * 100)
        answer = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b'{"size":100}')


@pytest.mark.parametrize("limited", ['{"head_timeout_ms": 300}'], indirect=True)
def test_a_slow_head_is_closed(limited):
    with connect(limited) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\n")
        started = time.monotonic()
        closed = False
        # One header byte now and then keeps the connection busy but never finishes the head.
        while time.monotonic() - started < 10 and not closed:
            try:
                sock.sendall(b"X")
            except OSError:
                closed = True
                break
            closed = closed_within(sock, 0.1)
    assert closed


@pytest.mark.parametrize("limited", ['{"idle_timeout_ms": 300}'], indirect=True)
def test_an_idle_connection_is_closed_and_a_busy_one_is_served(limited):
    with connect(limited) as idle:
        assert closed_within(idle, 10)
    with connect(limited) as busy:
        for _ in range(3):
            busy.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert busy.recv(65536).startswith(b"HTTP/1.1 200 ")
        assert closed_within(busy, 10)  # then idle again


@pytest.mark.parametrize("limited", ['{"max_connections": 2}'], indirect=True)
def test_accepting_pauses_at_the_connection_cap(limited):
    held = [connect(limited) for _ in range(2)]
    for sock in held:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert sock.recv(65536).startswith(b"HTTP/1.1 200 ")
    with connect(limited) as waiting:  # queued in the backlog, not served
        waiting.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        waiting.settimeout(0.5)
        with pytest.raises(socket.timeout):
            waiting.recv(1)
        held.pop().close()  # a place frees up
        assert read_until_closed(waiting).startswith(b"HTTP/1.1 200 ")
    for sock in held:
        sock.close()


STALLING_LIMITS = (
    '{"max_connections": 200, "head_timeout_ms": 3000, "idle_timeout_ms": 3000, "body_timeout_ms": 500}'
)


@pytest.mark.parametrize("limited", [STALLING_LIMITS], indirect=True)
def test_stalled_bodies_are_answered_408_and_closed_so_others_get_served(limited):
    # More stalled clients than the connection cap: without a body timeout
    # they hold every place and nobody else is ever accepted.
    head = b"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
    stalled = [connect(limited) for _ in range(250)]
    for sock in stalled:
        sock.sendall(head)
    waiting = connect(limited)  # queued behind them
    waiting.sendall(b"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab")
    dribbling = stalled[:20]  # a byte a second is slower than the timeout too
    answers = {sock: b"" for sock in stalled}
    selector = selectors.DefaultSelector()
    for sock in stalled:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
    deadline = time.monotonic() + 30
    next_byte = 0.0
    while selector.get_map() and time.monotonic() < deadline:
        if time.monotonic() >= next_byte:
            next_byte = time.monotonic() + 1
            for sock in dribbling:
                if sock in selector.get_map():
                    try:
                        sock.send(b"x")
                    except OSError:
                        pass
        for key, _ in selector.select(timeout=0.1):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            if data:
                answers[key.fileobj] += data
            else:
                selector.unregister(key.fileobj)
    still_open = len(selector.get_map())
    with waiting:
        served = read_until_closed(waiting)
    for sock in stalled:
        sock.close()
    assert still_open == 0, f"{still_open} stalled connections still open"
    assert all(answer.startswith(b"HTTP/1.1 408 ") for answer in answers.values())
    assert all(b"connection: close\r\n" in answer for answer in answers.values())
    assert served.startswith(b"HTTP/1.1 200 ") and served.endswith(b'{"size":2}')


@pytest.mark.parametrize("limited", ['{"body_timeout_ms": 1000}'], indirect=True)
def test_a_body_that_keeps_coming_is_not_cut_by_the_body_timeout(limited):
    with connect(limited) as sock:
        sock.sendall(b"POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\nConnection: close\r\n\r\n")
        for _ in range(15):  # longer in all than the timeout, no wait as long
            time.sleep(0.1)
            sock.sendall(b"x")
        answer = read_until_closed(sock)
    assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b'{"size":15}')


def test_a_closed_standard_output_does_not_end_the_server():
    server = start_server(APP.format(limits="{}"))
    try:
        server.proc.stdout.close()  # the access log has no reader any more
        for _ in range(3):
            answer = server.request(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert answer.startswith(b"HTTP/1.1 200 ")
        assert server.proc.poll() is None
    finally:
        server.proc.stdout = None
        server.stop()
