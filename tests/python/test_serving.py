"""Python handlers served by the native server, driven by real clients."""

import http.client
import json
import re
import signal
import socket
from concurrent.futures import ThreadPoolExecutor

import pytest

import ombrel_framework
from ombrel_framework import _ombrel

from sanitizers import SANITIZED
from serving.server import start_server

APP = r"""
import asyncio, json
from ombrel_framework import _ombrel
from ombrel_framework.http import HTTPException

app = _ombrel.App()

def echo(request):
    # Wrapped: a dict with a "body" key would be read as a response envelope.
    return {"request": {k: request[k] for k in ("method", "path", "body", "headers", "params", "query", "state")}}

results = {
    "none": None, "text": "hello", "list": [1, 2], "empty": {}, "status": {"status": 201},
    "not-envelope": {"status": 201, "data": 1}, "string-status": {"status": "201", "body": "x"},
    "csv": {"body": {"a": 1}, "headers": {"Content-Type": "text/csv"}},
    "obj-body": {"body": {"a": 1}}, "huge-status": {"body": "x", "status": 65536},
    "raw": {"body": b"\x00\x01", "status": 201}, "raw-list": {"body": [104, 105]},
    "mixed-list": {"body": [104, "x"]}, "raw-bad-status": {"body": b"", "status": "x"},
    "raw-bad-header": {"body": b"ok", "headers": {"X-A": 1}}, "bytes": b"hi",
    "cookies": {"body": b"", "headers": {"Set-Cookie": "a=1", "X-Custom": "v"}},
    "code-1000": {"status": 1000, "body": "x"}, "interim": {"status": 100, "body": "x"},
    "raw-huge-status": {"body": b"x", "status": 70000}, "raw-negative-status": {"body": b"x", "status": -1},
    "envelope-type": {"body": {"a": 1}, "headers": {"CONTENT-TYPE": "text/csv"}},
    "built-type": _ombrel.OmbrelBaseApi({}).response({"a": 1}, headers={"Content-Type": "text/html"}),
    "error-type": _ombrel.http_error_to_response(409, {"a": 1}, {"Content-Type": "text/html"}),
}
def result(request):
    return results[request["params"]["name"]]

def missing(request):
    raise ValueError("missing path param: id")

def keyerror(request):
    raise KeyError("x")

class BadStr(Exception):
    def __str__(self):
        raise RuntimeError("no")

def badstr(request):
    raise BadStr()

async def coro(request):
    await asyncio.sleep(0.001)
    return {"async": request["params"]["x"]}

async def coro_http(request):
    raise HTTPException(404, detail={"detail": "no such user"})

async def coro_error(request):
    raise ValueError("boom")

app.route("GET", "/echo/{id}", echo)
app.route("post", "/echo/{id}", echo)
app.route("GET", "/result/{name}", result)
app.route("GET", "/missing", missing)
app.route("GET", "/keyerror", keyerror)
app.route("GET", "/badstr", badstr)
app.route("GET", "/not-callable", 42)
app.route("GET", "/coro/{x}", coro)
app.route("GET", "/coro-http", coro_http)
app.route("GET", "/coro-error", coro_error)

import threading
def add_late():
    import time
    time.sleep(0.3)
    app.route("GET", "/late", lambda r: "late")
threading.Thread(target=add_late).start()
"""


@pytest.fixture(scope="module")
def server():
    srv = start_server(APP)
    yield srv
    srv.stop()


def get(server, path, method="GET", body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    data = resp.read()
    conn.close()
    return resp.status, resp.getheaders(), data


def test_request_dictionary(server):
    raw = (
        b"POST /echo/7?a=1&a=2&b=x+y HTTP/1.1\r\nHost: t\r\nX-A: one\r\nX-A: two\r\n"
        b"X-Utf8: caf\xc3\xa9\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\xff"
    )
    response = server.request(raw)
    head, _, body = response.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    seen = json.loads(body)["request"]
    assert seen["method"] == "POST"
    assert seen["path"] == "/echo/7"
    assert seen["body"] == "ok\ufffd"
    assert seen["headers"]["x-a"] == "two"  # a repeated name keeps the last value
    assert "x-utf8" not in seen["headers"]  # values outside visible ASCII never arrive
    assert seen["params"] == {"id": "7"}
    assert seen["query"] == {"a": "1", "b": "x y"}
    assert seen["state"] == {}


# (result name, status, content type or None, body)
RESULT_CASES = [
    ("none", 200, "application/json", b"null"),
    ("text", 200, "text/plain; charset=utf-8", b"hello"),
    ("list", 200, "application/json", b"[1,2]"),
    ("empty", 200, "application/json", b"{}"),
    ("status", 201, None, b""),
    ("not-envelope", 200, "application/json", b'{"data":1,"status":201}'),
    ("string-status", 200, None, b"x"),
    ("csv", 200, "text/csv", b'{"a":1}'),
    ("obj-body", 200, "application/json", b'{"a":1}'),
    ("huge-status", 500, None, b"Internal Server Error"),
    ("code-1000", 500, None, b"Internal Server Error"),
    ("interim", 500, None, b"Internal Server Error"),
    ("raw-huge-status", 200, None, b"x"),
    ("raw-negative-status", 200, None, b"x"),
    ("envelope-type", 200, "text/csv", b'{"a":1}'),
    ("built-type", 200, "text/html", b'{"a":1}'),
    ("error-type", 409, "text/html", b'{"a":1}'),
    ("raw", 201, None, b"\x00\x01"),
    ("raw-list", 200, None, b"hi"),
    ("mixed-list", 200, "application/json", b'[104,"x"]'),
    ("raw-bad-status", 200, None, b""),
    ("bytes", 200, "text/plain; charset=utf-8", b"b'hi'"),
]


@pytest.mark.parametrize("name,status,content_type,body", RESULT_CASES, ids=[c[0] for c in RESULT_CASES])
def test_result_conversion_on_the_wire(server, name, status, content_type, body):
    got_status, headers, got_body = get(server, f"/result/{name}")
    types = [v for k, v in headers if k == "content-type"]
    assert (got_status, got_body) == (status, body)
    assert types == ([content_type] if content_type else [])


def test_headers_on_the_wire_are_lower_case_and_repeatable(server):
    response = server.request(b"GET /result/cookies HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    head = response.split(b"\r\n\r\n")[0]
    assert b"\r\nset-cookie: a=1\r\nx-custom: v\r\n" in head


@pytest.mark.parametrize(
    "path,status,body",
    [
        ("/missing", 400, "handler error: ValueError: missing path param: id"),
        ("/keyerror", 500, "handler error: KeyError: 'x'"),
        ("/badstr", 500, "handler error: BadStr: <exception str() failed>"),
        ("/result/raw-bad-header", 500, None),
        ("/coro-error", 500, "handler error: ValueError: boom"),
    ],
)
def test_exceptions_become_error_responses(server, path, status, body):
    got_status, headers, got_body = get(server, path)
    assert got_status == status
    assert ("content-type", "text/plain; charset=utf-8") in headers
    if body is None:
        assert got_body.startswith(b"handler error: TypeError: ")
    else:
        assert got_body.decode() == body


def test_not_callable_handler_answers_500(server):
    status, _, body = get(server, "/not-callable")
    assert status == 500
    assert body.startswith(b"handler error: TypeError")


def test_coroutine_handlers(server):
    assert get(server, "/coro/5")[::2] == (200, b'{"async":"5"}')
    status, headers, body = get(server, "/coro-http")
    assert (status, body) == (404, b'{"detail":"no such user"}')
    assert ("content-type", "application/json") in headers


def test_routes_added_after_listen_are_not_served(server):
    import time

    time.sleep(0.5)  # the app adds /late 0.3 s after start
    assert get(server, "/late")[0] == 404


def test_unknown_route_is_404_without_content_type(server):
    status, headers, body = get(server, "/nowhere")
    assert (status, body) == (404, b"Not Found")
    assert not [h for h in headers if h[0] == "content-type"]


def test_access_log_lines():
    srv = start_server(APP)
    try:
        get(srv, "/result/text?x=1")
        get(srv, "/nowhere")
    finally:
        srv.stop()
    lines = srv.stdout.decode().splitlines()
    pattern = r"127\.0\.0\.1:\d+ \x1b\[36mGET\x1b\[0m \x1b\[34m{path}\x1b\[0m -> \x1b\[{color}m{status}\x1b\[0m \(\d+ms\)"
    assert re.fullmatch(pattern.format(path="/result/text", color=32, status=200), lines[0])
    assert re.fullmatch(pattern.format(path="/nowhere", color=31, status=404), lines[1])


@pytest.mark.parametrize(
    "host,port,error,text",
    [
        ("localhost", 8000, RuntimeError, "invalid address: invalid socket address syntax"),
        ("::1", 8000, RuntimeError, "invalid address: invalid socket address syntax"),
        ("127.0.0.1", 70000, OverflowError, None),
        ("127.0.0.1", -1, OverflowError, None),
        (1, 8000, TypeError, None),
    ],
)
def test_listen_refuses_bad_addresses_before_starting(host, port, error, text):
    with pytest.raises(error) as info:
        _ombrel.App().listen(host, port)
    if text is not None:
        assert str(info.value) == text


def test_port_in_use_is_a_runtime_error():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        with pytest.raises(RuntimeError, match=r"^io error: "):
            _ombrel.App().listen("127.0.0.1", s.getsockname()[1])


SHUTDOWN_LINE = b"\x1b[33mombrel: shutting down\x1b[0m\n"


@pytest.mark.parametrize(
    "signo,message",
    [
        (signal.SIGTERM, b"KeyboardInterrupt: Interrupted"),
        (signal.SIGINT, b"KeyboardInterrupt: "),  # Python's own SIGINT handler raises it
    ],
)
def test_signals_stop_listen_and_a_second_server_starts(signo, message):
    import time

    srv = start_server("from ombrel_framework import _ombrel\napp = _ombrel.App()\napp.route('GET', '/', lambda r: 'up')\n",
                       env={"SECOND_RUN": "1"})
    assert get(srv, "/")[2] == b"up"
    srv.proc.send_signal(signo)
    deadline = time.monotonic() + 15
    second = None
    while second != 200 and time.monotonic() < deadline:
        time.sleep(0.1)
        try:
            second = get(srv, "/second")[0]  # 404 while the first server still runs
        except OSError:
            pass  # between the two servers
    assert second == 200
    srv.stop(signal.SIGTERM)
    assert srv.stdout.count(b"KeyboardInterrupt: ") == 2
    assert srv.stdout.split(b"second run")[0].endswith(message + b"\n")
    assert srv.stdout.endswith(b"KeyboardInterrupt: Interrupted\n")
    assert srv.stderr.count(SHUTDOWN_LINE) == 2
    assert srv.proc.returncode == 0


def test_listen_on_another_thread_stops_on_sigterm():
    # Python runs signal handlers on the main thread only; the flag stops it.
    srv = start_server("from ombrel_framework import _ombrel\napp = _ombrel.App()\n", env={"IN_THREAD": "1"})
    srv.stop(signal.SIGTERM)
    assert srv.stdout == b"KeyboardInterrupt: Interrupted\n"
    assert srv.stderr == SHUTDOWN_LINE


FINGERPRINT_APP = """
from ombrel_framework import _ombrel, settings
{setup}
app = _ombrel.App()
app.route("GET", "/plain", lambda r: "x")
app.route("GET", "/own", lambda r: {{"body": b"", "headers": {{"X-Framework": "custom"}}}})
"""
FINGERPRINT = [("x-powered-by", "Ombrel Framework"), ("x-framework", "Ombrel"), ("x-ombrel-version", ombrel_framework.__version__)]


@pytest.mark.parametrize(
    "setup,settings_file,enabled",
    [
        ("", None, False),
        ("settings.merge({'fingerprint': {'enabled': True}})", None, True),
        ("settings.merge({'fingerprint': {'enabled': 'off'}})", None, False),
        ("", '{"fingerprint": {"enabled": true}}', True),
    ],
    ids=["absent", "merged", "merged-off", "settings-file"],
)
def test_fingerprint_option(tmp_path, setup, settings_file, enabled):
    if settings_file is not None:
        (tmp_path / "ombrel.dev.json").write_text(settings_file)
    srv = start_server(FINGERPRINT_APP.format(setup=setup), env={"OMBREL_ENV": "dev"}, cwd=str(tmp_path))
    try:
        plain = [h for h in get(srv, "/plain")[1] if h[0].startswith("x-")]
        missing = [h for h in get(srv, "/nowhere")[1] if h[0].startswith("x-")]
        own = [h for h in get(srv, "/own")[1] if h[0].startswith("x-")]
    finally:
        srv.stop()
    if enabled:
        assert plain == FINGERPRINT and missing == FINGERPRINT
        assert own == [("x-framework", "custom"), FINGERPRINT[0], FINGERPRINT[2]]
    else:
        assert plain == missing == []
        assert own == [("x-framework", "custom")]


def access_log_of(srv) -> str:
    """The server's standard output without the line the bootstrap adds at the end."""
    return srv.stdout.decode().removesuffix("KeyboardInterrupt: Interrupted\n")


@pytest.mark.parametrize(
    "access_log,expected",
    [
        ("plain", r"127\.0\.0\.1:\d+ GET /plain -> 200 \(\d+ms\)\n127\.0\.0\.1:\d+ GET /nowhere -> 404 \(\d+ms\)\n"),
        ("off", ""),
    ],
)
def test_access_log_formats(access_log, expected):
    srv = start_server(FINGERPRINT_APP.format(setup=f"settings.merge({{'server': {{'access_log': '{access_log}'}}}})"))
    try:
        get(srv, "/plain")
        get(srv, "/nowhere")
    finally:
        srv.stop()
    assert re.fullmatch(expected, access_log_of(srv))


def test_access_log_of_concurrent_connections_has_every_line_whole_and_in_order():
    srv = start_server(FINGERPRINT_APP.format(setup="settings.merge({'server': {'access_log': 'plain'}})"))
    connections, requests = 8, 50

    def client(n):
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10) as s:
            for i in range(requests):
                s.sendall(f"GET /c{n}/{i} HTTP/1.1\r\nHost: t\r\n\r\n".encode())
                answer = b""
                while not answer.endswith(b"Not Found"):
                    answer += s.recv(65536)

    try:
        with ThreadPoolExecutor(connections) as pool:
            list(pool.map(client, range(connections)))
    finally:
        srv.stop()
    seen = {}
    for line in access_log_of(srv).splitlines():
        match = re.fullmatch(r"127\.0\.0\.1:\d+ GET /c(\d+)/(\d+) -> 404 \(\d+ms\)", line)
        assert match, line
        seen.setdefault(int(match[1]), []).append(int(match[2]))
    assert seen == {n: list(range(requests)) for n in range(connections)}


def test_json_access_log_has_one_object_per_request():
    srv = start_server(FINGERPRINT_APP.format(setup="settings.merge({'server': {'access_log': 'json'}})"))
    try:
        get(srv, "/plain?x=1")
        get(srv, "/nowhere")
    finally:
        srv.stop()
    entries = [json.loads(line) for line in access_log_of(srv).splitlines()]
    assert [(e["method"], e["path"], e["status"]) for e in entries] == [("GET", "/plain", 200), ("GET", "/nowhere", 404)]
    for entry in entries:
        assert sorted(entry) == ["method", "milliseconds", "path", "peer", "status", "timestamp"]
        assert re.fullmatch(r"127\.0\.0\.1:\d+", entry["peer"]) and entry["milliseconds"] >= 0
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", entry["timestamp"])


def test_unknown_access_log_format_refuses_to_listen():
    # The bootstrap prints what listen raised, and the server exits unbound.
    with pytest.raises(RuntimeError) as info:
        start_server(FINGERPRINT_APP.format(setup="settings.merge({'server': {'access_log': 'verbose'}})"))
    assert 'RuntimeError: server.access_log must be "color", "plain", "json" or "off", not "verbose"' in str(info.value)


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def pipelined(server, count: int, path: bytes) -> None:
    """Sends `count` requests on one connection, in batches, and reads every answer."""
    import socket

    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        batch = 500
        request = b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n\r\n"
        for start in range(0, count, batch):
            n = min(batch, count - start)
            s.sendall(request * n)
            seen = 0
            buffered = b""
            while seen < n:
                buffered += s.recv(1 << 20)
                seen = buffered.count(b"HTTP/1.1 200 OK")
            assert seen == n


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer holds freed memory back, so resident size says nothing of leaks")
def test_many_calls_do_not_grow_memory():
    source = """
from ombrel_framework import _ombrel
app = _ombrel.App()
app.route("GET", "/p/{id}", lambda r: {"id": r["params"]["id"], "q": dict(r["query"]), "h": len(r["headers"])})
"""
    srv = start_server(source, quiet=True)
    try:
        pipelined(srv, 20_000, b"/p/1?a=b")
        before = rss_kib(srv.proc.pid)
        pipelined(srv, 100_000, b"/p/1?a=b")
        after = rss_kib(srv.proc.pid)
    finally:
        srv.stop()
    # A leaked request dict alone would be about 100 MB here.
    assert after - before < 8 * 1024, (before, after)


def test_stop_does_not_wait_for_a_handler_that_never_returns():
    source = """
import asyncio, time, threading
from ombrel_framework import _ombrel
app = _ombrel.App()
def stuck(r):
    time.sleep(3600)
async def stuck_async(r):
    await asyncio.sleep(3600)
app.route("GET", "/stuck", stuck)
app.route("GET", "/stuck-async", stuck_async)
"""
    import socket
    import time

    srv = start_server(source)
    clients = []
    for path in (b"/stuck", b"/stuck-async"):
        c = socket.create_connection(("127.0.0.1", srv.port))
        c.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: t\r\n\r\n")
        clients.append(c)
    time.sleep(0.3)
    started = time.monotonic()
    srv.stop(signal.SIGTERM, timeout=30)
    for c in clients:
        c.close()
    assert b"KeyboardInterrupt: Interrupted" in srv.stdout
    assert time.monotonic() - started < 8  # the grace for handlers that never return, not forever


class Site:
    """Holds an App and registers its own bound method: a reference cycle."""

    def __init__(self):
        self.app = _ombrel.App()
        self.app.route("GET", "/", self.index)

    def index(self, request):
        return "index"


def app_in_closure():
    """A handler that closes over its own App; returns the handler."""
    app = _ombrel.App()

    def handler(request):
        return app

    app.route("GET", "/", handler)
    return handler


def app_in_class_route_middleware():
    """A class-based route whose middleware holds the App it is mounted on;
    returns the middleware, once the registry has let go of it."""
    from ombrel_framework.api import api, get

    app = _ombrel.App()

    def middleware(request, call_next):
        return app

    @api("/cycle", middleware=[middleware])
    class CycleModule:
        def __init__(self, request):
            pass

        @get("")
        def show(self):
            return {}

    app.mount_routes()
    _ombrel.clear_routes()
    return middleware


def app_in_websocket_handler():
    """A WebSocket handler that closes over its own App; returns the handler."""
    app = _ombrel.App()

    async def handler(ws):
        await ws.accept()
        return app

    app.websocket("/ws", handler)
    return handler


@pytest.mark.parametrize(
    "make",
    [Site, app_in_closure, app_in_class_route_middleware, app_in_websocket_handler],
    ids=["bound-method", "closure", "class-route-middleware", "websocket-handler"],
)
def test_apps_in_reference_cycles_are_collected(make):
    import gc
    import weakref

    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None
