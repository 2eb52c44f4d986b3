"""Response compression against a real server: which answers are
compressed and how, decoded by real clients (curl, httpx) and by the
extension's own decoders, streams flushed piece by piece."""

import http.client
import json
import shutil
import socket
import subprocess
import zlib

import pytest

from ombrel_framework import _ombrel
from serving.server import start_server

APP = r"""
import asyncio, os, time
from ombrel_framework import _ombrel, settings
from ombrel_framework.responses import EventSourceResponse, Response, StreamingResponse
settings.merge({"server": {"compression": "zstd, br, gzip", "compression_min_bytes": 1024}})
app = _ombrel.App()
BIG = {"items": [{"id": n, "name": f"item {n}", "tags": ["a", "b"]} for n in range(2000)]}
app.route("GET", "/json", lambda request: BIG)
app.route("POST", "/json", lambda request: BIG)
app.route("HEAD", "/json", lambda request: BIG)
app.route("GET", "/small", lambda request: {"ok": True})
app.route("GET", "/png", lambda request: Response(b"\x89PNG" * 1000, media_type="image/png"))
app.route("GET", "/coded", lambda request: Response(b"x" * 2000, media_type="text/plain", headers={"content-encoding": "gzip"}))
app.route("GET", "/etag", lambda request: Response(b"y" * 2000, media_type="text/plain", headers={"etag": '"v1"'}))
app.route("GET", "/vary", lambda request: Response(b"z" * 2000, media_type="text/html", headers={"vary": "Cookie"}))
app.route("GET", "/stream", lambda request: StreamingResponse((f"line {n}\n" for n in range(5000)), media_type="text/plain"))
def slow():
    yield "first piece\n"
    time.sleep(1)
    yield "second piece\n"
app.route("GET", "/slow", lambda request: StreamingResponse(slow(), media_type="text/plain"))
app.route("GET", "/events", lambda request: EventSourceResponse(["a" * 2000, "b"], ping_ms=None))
app.static("/static", os.environ["ROOT"])
"""


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("compressed")
    (root / "app.js").write_bytes(b"console.log('static');\n" * 200)
    return root


@pytest.fixture(scope="module")
def server(root):
    running = start_server(APP, env={"ROOT": str(root)}, quiet=True)
    yield running
    running.stop()


def fetch(server, path, accept=None, method="GET"):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        if accept is not None:
            conn.putheader("accept-encoding", accept)
        conn.endheaders()
        answer = conn.getresponse()
        return answer.status, {name.lower(): value for name, value in answer.getheaders()}, answer.read()
    finally:
        conn.close()


@pytest.fixture(scope="module")
def plain(server):
    return {path: fetch(server, path)[2] for path in ("/json", "/stream", "/static/app.js")}


@pytest.mark.parametrize(
    "path, accept, coding",
    [
        ("/json", "gzip", "gzip"),
        ("/json", "br", "br"),
        ("/json", "zstd", "zstd"),
        ("/json", "gzip, deflate, br, zstd", "zstd"),  # equal ratings: the server's order
        ("/json", "gzip;q=0.5, br;q=0.8", "br"),  # the client's ratings first
        ("/json", "*", "zstd"),
        ("/json", "br;q=0, *;q=0.5", "zstd"),
        ("/json", "gzip;q=0.5, identity", None),  # identity rated higher
        ("/json", "identity", None),
        ("/json", "gzip;q=0", None),
        ("/json", "", None),
        ("/json", None, None),
        ("/json", "deflate", None),
        ("/stream", "gzip", "gzip"),
        ("/stream", "br", "br"),
        ("/stream", "zstd", "zstd"),
    ],
)
def test_negotiated_coding_round_trips(server, plain, path, accept, coding):
    status, headers, body = fetch(server, path, accept)
    assert status == 200
    assert headers.get("content-encoding") == coding
    assert headers["vary"] == "Accept-Encoding"
    decoded = _ombrel._decompress(coding, body) if coding else body
    assert decoded == plain[path]
    if coding and path == "/json":
        assert len(body) < len(decoded) // 5


@pytest.mark.parametrize(
    "path, accept, method, coding, vary",
    [
        ("/small", "gzip", "GET", None, True),  # below compression_min_bytes
        ("/small", "gzip, identity;q=0", "GET", "gzip", True),  # identity refused: compressed anyway
        ("/json", "gzip", "HEAD", None, True),
        ("/json", "gzip", "POST", "gzip", True),
        ("/png", "gzip", "GET", None, False),  # not a compressible type
        ("/events", "gzip", "GET", None, False),  # event streams never
        ("/coded", "br", "GET", "gzip", False),  # coded already: left alone
        ("/static/app.js", "gzip", "GET", None, True),  # static files: siblings only
    ],
)
def test_what_is_never_compressed(server, path, accept, method, coding, vary):
    status, headers, _ = fetch(server, path, accept, method)
    assert status == 200
    assert headers.get("content-encoding") == coding
    assert ("vary" in headers) == vary


def test_a_handler_etag_becomes_weak_and_its_vary_is_kept(server):
    _, headers, _ = fetch(server, "/etag", "gzip")
    assert (headers["etag"], headers["content-encoding"]) == ('W/"v1"', "gzip")
    _, headers, _ = fetch(server, "/etag")
    assert headers["etag"] == '"v1"'
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("GET", "/vary", headers={"accept-encoding": "gzip"})
    fields = conn.getresponse().getheaders()
    conn.close()
    assert [value for name, value in fields if name == "vary"] == ["Cookie", "Accept-Encoding"]


def test_a_compressed_stream_flushes_every_piece(server):
    # The first piece must decode while the producer still sleeps.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"GET /slow HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n")
        received = b""
        decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        text = b""
        while b"first piece" not in text:
            received += sock.recv(65536)
            head, _, body = received.partition(b"\r\n\r\n")
            text = decoder.decompress(dechunk(body)) if body else b""
            decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        assert b"content-encoding: gzip" in head and b"second piece" not in text


def dechunk(data):
    out = b""
    while data:
        size_line, _, rest = data.partition(b"\r\n")
        if not _:
            break
        size = int(size_line, 16)
        out += rest[:size]
        data = rest[size + 2 :]
    return out


@pytest.mark.unsanitized("runs curl")
@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
@pytest.mark.parametrize("coding", ["gzip", "br", "zstd"])
def test_curl_decodes_every_coding(server, plain, coding):
    result = subprocess.run(
        ["curl", "-sf", "--compressed", "-H", f"Accept-Encoding: {coding}", "-D", "-",
         f"http://127.0.0.1:{server.port}/json"],
        capture_output=True,
        check=True,
    )
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    assert f"content-encoding: {coding}".encode() in head.lower()
    assert json.loads(body) == json.loads(plain["/json"])


def test_httpx_decodes_gzip(server, plain):
    import httpx  # not in the wheels' smoke environment, which runs another test of this file

    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", headers={"accept-encoding": "gzip"}) as client:
        assert client.get("/json").content == plain["/json"]
        assert client.get("/stream").content == plain["/stream"]


@pytest.fixture
def compressing_settings():
    from ombrel_framework import settings

    kept = settings.get("server")
    settings.merge({"server": {"compression": "gzip, br", "compression_min_bytes": 10, "compression_level": 9}})
    yield
    settings.merge({"server": kept or {}})


def test_the_test_client_compresses_as_the_server_and_decodes(compressing_settings):
    from ombrel_framework.responses import StreamingResponse
    from ombrel_framework.testing import TestClient

    app = _ombrel.App()
    app.route("GET", "/text", lambda request: "hello " * 100)
    app.route("GET", "/stream", lambda request: StreamingResponse(["a" * 50, "b" * 50], media_type="text/plain"))
    client = TestClient(app)
    for coding in ("gzip", "br"):
        answer = client.get("/text", headers={"accept-encoding": coding})
        assert answer.headers["content-encoding"] == coding
        assert answer.content == b"hello " * 100 and answer.raw_content != answer.content
    assert client.get("/stream", headers={"accept-encoding": "br"}).content == b"a" * 50 + b"b" * 50
    assert "content-encoding" not in client.get("/text", headers={"accept-encoding": "zstd"}).headers


@pytest.mark.parametrize(
    "values, error",
    [
        ({"compression": "gzip, lz4"}, 'unknown coding "lz4"'),
        ({"compression": "gzip, gzip"}, '"gzip" is named twice'),
        ({"compression": "gzip", "compression_level": 10}, "server.compression_level 10 is not a level of gzip"),
    ],
)
def test_bad_compression_settings_are_refused(values, error):
    from ombrel_framework import settings
    from ombrel_framework.testing import TestClient

    kept = settings.get("server")
    settings.merge({"server": values})
    try:
        app = _ombrel.App()
        app.route("GET", "/", lambda request: "x")
        with pytest.raises(Exception, match=error):
            TestClient(app).get("/")
    finally:
        settings.merge({"server": kept or {}})


@pytest.mark.parametrize("coding", ["gzip", "br", "zstd"])
def test_decompress_refuses_broken_bodies(coding):
    with pytest.raises(ValueError, match=f"not complete, valid {coding} data"):
        _ombrel._decompress(coding, b"\x1f\x8b not really")
    with pytest.raises(ValueError, match="unknown content coding 'lz4'"):
        _ombrel._decompress("lz4", b"")
