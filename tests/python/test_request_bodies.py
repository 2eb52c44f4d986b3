"""How a request's body is read once its route is known: per-route limits,
"100 Continue" only for a request its route accepts, bodies of unrouted
requests never held whole, and bodies streamed to the handler as it reads."""

import hashlib
import socket
import time

import pytest

from ombrel_framework import _ombrel
from ombrel_framework.testing import TestClient
from serving.server import start_server

APP = r"""
import hashlib
from ombrel_framework import _ombrel, settings
from ombrel_framework.request_body import BodyStreamError
settings.merge({"server": {"max_body_bytes": 100000, "body_timeout_ms": 3000}})
app = _ombrel.App()
app.route("POST", "/size", lambda request: {"size": len(request["body"])})
app.route("POST", "/big", lambda request: {"size": len(request["body"])}, max_body_bytes=1000000)
app.route("POST", "/small", lambda request: {"size": len(request["body"])}, max_body_bytes=10)
app.route("GET", "/", lambda request: "ok")
last = {}

async def digest(request):
    hashed, chunks = hashlib.sha256(), 0
    try:
        async for chunk in request["body_stream"]:
            hashed.update(chunk)
            chunks += 1
    except BodyStreamError as error:
        last[request["query"].get("id", "")] = f"failed: {error}"
        raise
    last[request["query"].get("id", "")] = "complete"
    return {"sha256": hashed.hexdigest(), "chunks": chunks}

async def first_chunk(request):
    async for chunk in request["body_stream"]:
        return {"first": len(chunk)}
    return {"first": 0}

app.route("POST", "/digest", digest, body_stream=True, max_body_bytes=0)
app.route("POST", "/first", first_chunk, body_stream=True, max_body_bytes=0)
app.route("GET", "/last", lambda request: last)
"""


@pytest.fixture(scope="module")
def server():
    running = start_server(APP, quiet=True)
    yield running
    running.stop()


class Connection(socket.socket):
    """A client socket that reads one response at a time, keeping what came
    after it (pipelined answers) for the next read."""

    leftover = b""

    def response(self):
        """One response (head and content-length body); what came when the server closed first."""
        data, self.leftover = self.leftover, b""
        while b"\r\n\r\n" not in data:
            more = self.recv(65536)
            if not more:
                return data
            data += more
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            more = self.recv(65536)
            if not more:
                break
            rest += more
        self.leftover = rest[length:]
        return head + b"\r\n\r\n" + rest[:length]


def connect(server):
    sock = Connection(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(10)
    sock.connect(("127.0.0.1", server.port))
    return sock


def closed(sock, seconds=5.0):
    sock.settimeout(seconds)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def post(path, size, extra=b""):
    return b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nContent-Length: " + str(size).encode() + b"\r\n" + extra + b"\r\n"


@pytest.mark.parametrize(
    "path,size,status",
    [
        (b"/size", 100000, 200),
        (b"/size", 100001, 413),
        (b"/big", 600000, 200),  # above the server's limit, within the route's
        (b"/small", 10, 200),
        (b"/small", 11, 413),  # below the server's limit, above the route's
    ],
)
def test_a_route_limit_overrides_the_server_limit(server, path, size, status):
    with connect(server) as sock:
        sock.sendall(post(path, size) + b"x" * size)
        answer = sock.response()
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:200]
    if status == 200:
        assert answer.endswith(b'{"size":%d}' % size)


@pytest.mark.parametrize(
    "path,size,status",
    [(b"/size", 10, None), (b"/missing", 10, 404), (b"/size", 200000, 413), (b"/small", 11, 413)],
)
def test_continue_is_sent_only_when_the_route_accepts_the_body(server, path, size, status):
    with connect(server) as sock:
        sock.sendall(post(path, size, b"Expect: 100-continue\r\n"))
        first = sock.response()
        if status is None:
            assert first.startswith(b"HTTP/1.1 100 Continue\r\n")
            sock.sendall(b"x" * size)
            assert sock.response().endswith(b'{"size":10}')
        else:
            assert first.startswith(b"HTTP/1.1 %d " % status), first[:200]
            assert b"connection: close" in first.lower()
            assert closed(sock)


def test_a_short_body_of_an_unrouted_request_keeps_the_connection(server):
    with connect(server) as sock:
        sock.sendall(post(b"/missing", 1000) + b"y" * 1000 + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert sock.response().startswith(b"HTTP/1.1 404 ")
        assert sock.response().endswith(b"ok")


@pytest.mark.parametrize("chunked", [False, True], ids=["announced", "chunked"])
def test_a_long_body_of_an_unrouted_request_is_not_read(server, chunked):
    with connect(server) as sock:
        if chunked:
            sock.sendall(b"POST /missing HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
            piece = b"%x\r\n%s\r\n" % (32768, b"z" * 32768)
            sock.sendall(piece * 3)  # past what is read for no route; the rest never comes
        else:
            sock.sendall(post(b"/missing", 90000) + b"z" * 1000)  # the answer comes without the rest
        answer = sock.response()
        assert answer.startswith(b"HTTP/1.1 404 ")
        assert b"connection: close" in answer.lower()
        assert closed(sock)


def chunked_upload(path, pieces, extra=b""):
    head = b"POST " + path + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + extra + b"\r\n"
    return head + b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n"


def test_a_streamed_body_reaches_the_handler_whole_and_the_connection_goes_on(server):
    pieces = [bytes([n]) * (50000 + n) for n in range(40)]  # 2 MB, past every limit but the route's (none)
    expected = hashlib.sha256(b"".join(pieces)).hexdigest()
    with connect(server) as sock:
        sock.sendall(chunked_upload(b"/digest", pieces) + b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = sock.response()
        assert answer.startswith(b"HTTP/1.1 200 ") and expected.encode() in answer
        assert sock.response().endswith(b"ok")


def test_a_streamed_route_without_a_body_reads_an_empty_stream(server):
    with connect(server) as sock:
        sock.sendall(post(b"/digest", 0))
        answer = sock.response()
    assert hashlib.sha256(b"").hexdigest().encode() in answer and b'"chunks":0' in answer


def test_a_streamed_body_waits_for_the_reader_before_continue(server):
    with connect(server) as sock:
        sock.sendall(post(b"/digest", 5, b"Expect: 100-continue\r\n"))
        assert sock.response().startswith(b"HTTP/1.1 100 Continue\r\n")
        sock.sendall(b"hello")
        assert hashlib.sha256(b"hello").hexdigest().encode() in sock.response()


def test_a_handler_that_stops_reading_gets_its_answer_and_the_connection_closes(server):
    with connect(server) as sock:
        sock.sendall(post(b"/first", 10_000_000) + b"a" * 65536)
        answer = sock.response()
        assert answer.startswith(b"HTTP/1.1 200 ") and b'"first":' in answer
        assert b"connection: close" in answer.lower()
        assert closed(sock)


def test_a_client_that_leaves_mid_body_fails_the_handlers_read(server):
    with connect(server) as sock:
        sock.sendall(post(b"/digest?id=left", 1_000_000) + b"a" * 100_000)
    with connect(server) as sock:
        for _ in range(200):
            sock.sendall(b"GET /last HTTP/1.1\r\nHost: x\r\n\r\n")
            answer = sock.response()
            if b'"left"' in answer:
                break
            time.sleep(0.025)
    assert b"failed: the client closed the connection before the end of the request body" in answer


async def _count(request):
    return {"size": sum([len(chunk) async for chunk in request["body_stream"]])}


def test_the_test_client_streams_a_body_to_the_handler():
    app = _ombrel.App()
    app.route("POST", "/count", _count, body_stream=True)
    client = TestClient(app)
    assert client.post("/count", content=b"x" * 1000).json() == {"size": 1000}
    assert client.post("/count", content=(b"y" * n for n in range(100))).json() == {"size": 4950}
    assert client.post("/count").json() == {"size": 0}


@pytest.mark.parametrize(
    "kwargs,handler,error",
    [
        ({"body_stream": True}, lambda request: "sync", TypeError),
        ({"body_stream": True, "uploads": True}, _count, ValueError),
        ({"uploads": True, "raw_body": True}, lambda request: "", ValueError),
    ],
)
def test_body_options_that_cannot_work_are_refused_at_registration(kwargs, handler, error):
    with pytest.raises(error):
        _ombrel.App().route("POST", "/x", handler, **kwargs)
