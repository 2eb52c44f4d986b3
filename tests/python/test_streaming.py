"""Streamed responses over a real server: framing, flow control, a client
that leaves, producer failures, and the test client reading them whole."""

import socket
import time

import httpx
import pytest

from ombrel_framework import _ombrel
from ombrel_framework.responses import StreamingResponse
from ombrel_framework.testing import TestClient
from polling import eventually
from serving.server import start_server

APP = r"""
import asyncio, threading, time
from ombrel_framework import _ombrel
from ombrel_framework.api import api, get
from ombrel_framework.responses import StreamingResponse

app = _ombrel.App()
_ombrel.clear_routes()
seen = {}  # what the producers went through, read back by /seen
pulled = {"n": 0}

def lines(n):
    for i in range(n):
        yield f"line {i}\n"

async def alines(n):
    for i in range(n):
        await asyncio.sleep(0.001)
        yield f"line {i}\n".encode()

def endless(name):
    try:
        while True:
            time.sleep(0.01)
            yield "tick\n"
    finally:
        seen[name] = "finally"

async def aendless(name):
    try:
        while True:
            await asyncio.sleep(0.01)
            yield "tick\n"
    finally:
        seen[name] = "finally"

async def amixed():
    # Sizes from one byte to past what a socket takes at once, quickly one
    # after another: some pieces go out whole from the event loop, others
    # only in part, the rest written by the server after them.
    for n in range(12):
        size = (1, 7, 4096, 1000000)[n % 4]
        yield bytes([65 + n % 26]) * size

def big():
    while True:
        pulled["n"] += 1
        yield b"x" * 65536

async def abig():
    while True:
        pulled["n"] += 1
        yield b"x" * 65536

class Recorded:
    # An iterator that tells whether it was started and closed.
    def __init__(self, name):
        self.name = name
    def __iter__(self):
        return self
    def __next__(self):
        seen[self.name] = "started"
        raise StopIteration
    def close(self):
        seen.setdefault(self.name, "closed")

def failing():
    yield "before\n"
    raise ValueError("the producer broke")

def stream(request):
    kind = request["params"]["kind"]
    q = request["query"]
    if kind == "sync":
        return StreamingResponse(lines(3), media_type="text/plain")
    if kind == "async":
        return StreamingResponse(alines(3))
    if kind == "list":
        return StreamingResponse(["a", b"b", bytearray(b"c")], headers={"x-kind": "list"})
    if kind == "length":
        n = int(q["n"])
        return StreamingResponse(lines(n), headers={"content-length": str(7 * 3)})
    if kind == "endless":
        return StreamingResponse(endless(q["name"]))
    if kind == "aendless":
        return StreamingResponse(aendless(q["name"]))
    if kind == "big":
        return StreamingResponse(big())
    if kind == "abig":
        return StreamingResponse(abig())
    if kind == "amixed":
        return StreamingResponse(amixed())
    if kind == "recorded":
        return StreamingResponse(Recorded(q["name"]))
    if kind == "failing":
        return StreamingResponse(failing())
    if kind == "not-bytes":
        return StreamingResponse(iter(["ok\n", 42]))
    if kind == "bad-header":
        return StreamingResponse(Recorded(q["name"]), headers={"x-bad": "a\r\nb"})
    if kind == "status":
        return StreamingResponse(lines(1), status=201)
    raise ValueError(kind)

async def astream(request):
    return StreamingResponse(alines(2))

app.route("GET", "/stream/{kind}", stream)
app.route("HEAD", "/stream/{kind}", stream)
app.route("GET", "/astream", astream)
app.route("GET", "/seen", lambda request: dict(seen))
app.route("GET", "/pulled", lambda request: dict(pulled))
app.route("GET", "/plain", lambda request: "plain")

@api("/classy")
class Classy:
    def __init__(self, request):
        self.request = request

    @get("")
    def export(self):
        return StreamingResponse(lines(2), media_type="text/csv")

app.mount_routes()
"""


@pytest.fixture(scope="module")
def server():
    running = start_server(APP, quiet=True)
    yield running
    running.stop()


@pytest.fixture(scope="module")
def client(server):
    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=10) as c:
        yield c


def seen(client):
    return client.get("/seen").json()


@pytest.mark.parametrize(
    "path,status,body,headers",
    [
        ("/stream/sync", 200, b"line 0\nline 1\nline 2\n", {"content-type": "text/plain", "transfer-encoding": "chunked"}),
        ("/stream/async", 200, b"line 0\nline 1\nline 2\n", {"transfer-encoding": "chunked"}),
        ("/stream/list", 200, b"abc", {"x-kind": "list", "transfer-encoding": "chunked"}),
        ("/stream/length?n=3", 200, b"line 0\nline 1\nline 2\n", {"content-length": "21"}),
        ("/stream/status", 201, b"line 0\n", {}),
        ("/astream", 200, b"line 0\nline 1\n", {}),
        ("/classy", 200, b"line 0\nline 1\n", {"content-type": "text/csv"}),
    ],
)
def test_streamed_bodies_arrive_whole_and_framed(client, path, status, body, headers):
    answer = client.get(path)
    assert answer.status_code == status
    assert answer.content == body
    for name, value in headers.items():
        assert answer.headers[name] == value
    if "content-length" in headers:
        assert "transfer-encoding" not in answer.headers
    # The same connection serves on.
    assert client.get("/plain").text == "plain"


@pytest.mark.parametrize("version", ["1.0", "1.1"])
def test_a_slow_reader_gets_every_byte_of_a_fast_async_producer_in_order(server, version):
    expected = b"".join(bytes([65 + n % 26]) * (1, 7, 4096, 1000000)[n % 4] for n in range(12))
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(f"GET /stream/amixed HTTP/{version}\r\nHost: x\r\n\r\n".encode())
        received = bytearray()
        while chunk := sock.recv(65536):
            received += chunk
            time.sleep(0.001)
            if version == "1.1" and received.endswith(b"\r\n0\r\n\r\n"):
                break
    head, _, body = bytes(received).partition(b"\r\n\r\n")
    if version == "1.1":
        assert b"transfer-encoding: chunked" in head.lower()
        body = dechunk(body)
    assert body == expected


def dechunk(data):
    body = bytearray()
    while True:
        size_line, _, data = data.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return bytes(body)
        body += data[:size]
        assert data[size:size + 2] == b"\r\n"
        data = data[size + 2:]


def test_pieces_arrive_as_they_are_produced(client):
    with client.stream("GET", "/stream/endless?name=piecewise") as answer:
        first = next(answer.iter_lines())
    assert first == "tick"


@pytest.mark.parametrize("path", ["/stream/failing", "/stream/not-bytes", "/stream/length?n=2"])
def test_a_broken_stream_ends_the_connection_without_completing_the_body(server, path):
    # A body cut short shows as a connection closed mid-body, never as a
    # complete answer or a second head.
    with pytest.raises(httpx.RemoteProtocolError):
        with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=10) as c:
            c.get(path)


def test_a_producer_past_its_announced_length_ends_the_connection_after_it(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"GET /stream/length?n=4 HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\n")
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    assert received.endswith(b"\r\n\r\nline 0\nline 1\nline 2\n")  # what it announced, then the close
    assert received.count(b"HTTP/1.1 ") == 1


@pytest.mark.parametrize("kind", ["endless", "aendless"])
def test_a_client_that_leaves_closes_the_producer(client, server, kind):
    name = f"left-{kind}"
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(f"GET /stream/{kind}?name={name} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert b"tick" in sock.recv(65536) or b"tick" in sock.recv(65536)
    assert eventually(lambda: seen(client).get(name) == "finally")


def test_head_gets_the_head_and_the_producer_is_closed_unstarted(client):
    answer = client.head("/stream/recorded?name=head")
    assert answer.status_code == 200 and answer.content == b""
    assert answer.headers["transfer-encoding"] == "chunked"
    assert seen(client)["head"] == "closed"


def test_a_header_that_cannot_be_written_answers_500_before_the_producer_starts(client):
    answer = client.get("/stream/bad-header?name=bad-header")
    assert answer.status_code == 500 and answer.text == "Internal Server Error"
    assert seen(client)["bad-header"] == "closed"


@pytest.mark.parametrize("kind", ["big", "abig"])
def test_a_client_that_reads_nothing_holds_the_producer_back(client, server, kind):
    def pulled():
        return client.get("/pulled").json()["n"] - before

    before = client.get("/pulled").json()["n"]
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(f"GET /stream/{kind} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert eventually(lambda: pulled() > 2)
        # The socket buffers fill, then the producer waits for the client.
        counts = [pulled()]
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and (len(counts) < 3 or len(set(counts[-3:])) > 1):
            time.sleep(0.3)
            counts.append(pulled())
        assert len(set(counts[-3:])) == 1, counts
        assert counts[-1] < 300  # the socket buffers' few MiB at most, not what it could make


def test_pipelined_requests_after_a_stream_are_answered_in_order(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(
            b"GET /stream/sync HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"
            b"GET /stream/list HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
        )
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    first = received.index(b"line 2")
    second = received.index(b"\r\n\r\nplain")
    third = received.index(b"x-kind: list")
    assert first < second < third


def test_the_test_client_reads_a_stream_whole():
    app = _ombrel.App()
    app.route("GET", "/sync", lambda request: StreamingResponse(iter(["a", "b"]), media_type="text/plain"))

    async def agen():
        yield b"c"
        yield "d"

    app.route("GET", "/async", lambda request: StreamingResponse(agen()))

    def broken():
        yield "partial"
        raise KeyError("gone")

    app.route("GET", "/broken", lambda request: StreamingResponse(broken()))
    @app.get("/typed")
    def typed(n: int) -> StreamingResponse:
        return StreamingResponse((f"{i}," for i in range(n)))

    client = TestClient(app)
    assert client.get("/typed", params={"n": 3}).content == b"0,1,2,"
    answer = client.get("/sync")
    assert (answer.status_code, answer.content, answer.headers["transfer-encoding"]) == (200, b"ab", "chunked")
    assert client.get("/async").content == b"cd"
    with pytest.raises(RuntimeError, match="KeyError: 'gone'"):
        client.get("/broken")


@pytest.mark.parametrize(
    "content,error",
    [("text", "content must be an iterable"), (42, "content must be an iterable"), (None, "content must be")],
)
def test_streaming_response_refuses_what_cannot_stream(content, error):
    with pytest.raises(TypeError, match=error):
        StreamingResponse(content)


# --- server-sent events -----------------------------------------------------------

from ombrel_framework.responses import EventSourceResponse, ServerSentEvent  # noqa: E402


@pytest.mark.parametrize(
    "event,framed",
    [
        ("hello", b"data: hello\n\n"),
        ("two\nlines", b"data: two\ndata: lines\n\n"),
        ("cr\r\nlf\rmixed", b"data: cr\ndata: lf\ndata: mixed\n\n"),
        ({"b": 1, "a": [True, None]}, b'data: {"a":[true,null],"b":1}\n\n'),
        (ServerSentEvent("x", event="tick", id="7", retry=1500), b"event: tick\nid: 7\nretry: 1500\ndata: x\n\n"),
        (ServerSentEvent(comment="note\nmore"), b": note\n: more\n\n"),
        (ServerSentEvent(["list"], id="8"), b'id: 8\ndata: ["list"]\n\n'),
    ],
)
def test_event_framing(event, framed):
    item = event if isinstance(event, ServerSentEvent) else ServerSentEvent(event)
    assert item.encode() == framed


@pytest.mark.parametrize("field", ["event", "id"])
@pytest.mark.parametrize("bad", ["a\nb", "a\rb", "a\0b"])
def test_event_fields_refuse_line_breaks(field, bad):
    with pytest.raises(ValueError, match=f"{field} cannot hold CR, LF or NUL"):
        ServerSentEvent("x", **{field: bad}).encode()


SSE_APP = r"""
import asyncio
import time
from ombrel_framework import _ombrel
from ombrel_framework.responses import EventSourceResponse, ServerSentEvent

app = _ombrel.App()

async def numbered(request):
    start = int(request["headers"].get("last-event-id", "0")) + 1
    async def events():
        for n in range(start, start + 3):
            yield ServerSentEvent({"n": n}, id=str(n), event="count")
    return EventSourceResponse(events())

def idle(request):
    async def events():
        yield "first"
        await asyncio.sleep(0.6)
        yield "second"
    return EventSourceResponse(events(), ping_ms=100)

def idle_sync(request):
    def events():
        yield "first"
        time.sleep(0.6)  # a sync producer blocked between events
        yield "second"
    return EventSourceResponse(events(), ping_ms=100)

def injected(request):
    return EventSourceResponse(iter([ServerSentEvent("x", id="1\nevent: evil")]))

app.route("GET", "/numbered", numbered)
app.route("GET", "/idle", idle)
app.route("GET", "/idle-sync", idle_sync)
app.route("GET", "/injected", injected)
"""


@pytest.fixture(scope="module")
def sse_server():
    running = start_server(SSE_APP, quiet=True)
    yield running
    running.stop()


def test_an_event_stream_resumes_from_last_event_id(sse_server):
    base = f"http://127.0.0.1:{sse_server.port}"
    first = httpx.get(base + "/numbered", timeout=10)
    assert first.headers["content-type"] == "text/event-stream; charset=utf-8"
    assert first.headers["cache-control"] == "no-store" and first.headers["x-accel-buffering"] == "no"
    assert first.text == "".join(f'event: count\nid: {n}\ndata: {{"n":{n}}}\n\n' for n in (1, 2, 3))
    again = httpx.get(base + "/numbered", headers={"Last-Event-ID": "3"}, timeout=10)
    assert again.text.startswith('event: count\nid: 4\ndata: {"n":4}\n\n')


@pytest.mark.parametrize("path", ["/idle", "/idle-sync"])
def test_an_idle_event_stream_is_kept_alive_with_comments(sse_server, path):
    body = httpx.get(f"http://127.0.0.1:{sse_server.port}{path}", timeout=10).text
    assert body.startswith("data: first\n\n") and body.endswith("data: second\n\n")
    assert body.count(": ping\n\n") >= 2


def test_an_event_field_with_a_line_break_ends_the_stream_instead_of_injecting(sse_server):
    with pytest.raises(httpx.RemoteProtocolError):
        httpx.get(f"http://127.0.0.1:{sse_server.port}/injected", timeout=10)


def test_the_test_client_pulls_a_stream_piece_by_piece():
    app = _ombrel.App()
    made = []
    closed = []

    def endless():
        try:
            for n in range(10**9):
                made.append(n)
                yield f"row {n}\nand é"[: 7 if n % 2 else 12] + "\n"
        finally:
            closed.append(True)

    async def aendless():
        try:
            while True:
                yield b"tick\n"
        finally:
            closed.append("async")

    app.route("GET", "/rows", lambda request: StreamingResponse(endless()))
    app.route("GET", "/ticks", lambda request: StreamingResponse(aendless()))
    app.route("GET", "/whole", lambda request: "whole")
    client = TestClient(app)
    with client.stream("GET", "/rows") as answer:
        assert answer.status_code == 200 and answer.headers["transfer-encoding"] == "chunked"
        lines = answer.iter_lines()
        assert [next(lines) for _ in range(3)] == ["row 0", "and é", "row 1"]
        assert len(made) == 2  # nothing is made ahead of the reader
    assert closed == [True]
    with client.stream("GET", "/ticks") as answer:
        assert next(answer.iter_bytes()) == b"tick\n"
    assert eventually(lambda: "async" in closed)
    with client.stream("GET", "/whole") as answer:
        assert answer.read() == b"whole"


SHUTDOWN_APP = r"""
import asyncio, time
from ombrel_framework import _ombrel, settings
from ombrel_framework.responses import StreamingResponse
settings.merge({"server": {"shutdown_grace_ms": 300}})
app = _ombrel.App()

def blocked():
    yield "first\n"
    time.sleep(3600)  # never returns: only the grace ends it
    yield "never\n"

async def endless():
    while True:
        await asyncio.sleep(0.01)
        yield "tick\n"

app.route("GET", "/blocked", lambda request: StreamingResponse(blocked()))
app.route("GET", "/endless", lambda request: StreamingResponse(endless()))
"""


def test_stopping_with_streams_in_flight_ends_them_after_the_grace():
    server = start_server(SHUTDOWN_APP)
    socks = []
    try:
        for path in ("/blocked", "/endless", "/endless"):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert b"\r\n\r\n" in sock.recv(65536)
            socks.append(sock)
        started = time.monotonic()
        status = server.stop()
        stopped_after = time.monotonic() - started
    finally:
        for sock in socks:
            sock.close()
    assert status == 0 and b"KeyboardInterrupt" in server.stdout
    assert stopped_after < 10  # the blocked producer is left behind after 300 ms
    assert b"Traceback" not in server.stderr and b"terminate" not in server.stderr
