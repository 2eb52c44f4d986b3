"""The in-process test client answers exactly as the server does: one table
of requests sent both ways, status, headers and body compared."""

import http.client
import textwrap

import pytest

from ombrel_framework import settings
from ombrel_framework.testing import Headers, TestClient

from serving.server import start_server

APP = r"""
import asyncio
from ombrel_framework import _ombrel
from ombrel_framework.api import api, get
from ombrel_framework.http import HTTPException

app = _ombrel.App()
_ombrel.clear_routes()  # classes registered by other code are not this app's

def echo(request):
    return {"seen": {k: request[k] for k in ("method", "path", "body", "headers", "params", "query")}}

def envelope(request):
    return {"status": 201, "body": {"made": True}, "headers": {"Set-Cookie": "a=1", "X-Kind": "env"}}

def refuse(request):
    raise HTTPException(409, {"detail": "taken"}, {"x-reason": "dup"})

def crash(request):
    raise ValueError("boom")

def missing(request):
    raise ValueError("missing path param: id")

async def later(request):
    await asyncio.sleep(0.001)
    return {"async": request["params"]["n"]}

async def later_refuse(request):
    raise HTTPException(404, detail={"detail": "gone"})

app.route("GET", "/echo/{id}", echo)
app.route("POST", "/echo/{id}", echo)
app.route("PUT", "/echo/{id}", echo)
app.route("GET", "/text", lambda request: "hello")
app.route("GET", "/bytes", lambda request: {"body": b"\x00\xff"})
app.route("GET", "/envelope", envelope)
app.route("GET", "/interim", lambda request: {"status": 100, "body": "x"})
app.route("GET", "/refuse", refuse)
app.route("GET", "/crash", crash)
app.route("GET", "/missing", missing)
app.route("GET", "/later/{n}", later)
app.route("GET", "/later-refuse", later_refuse)
app.route("GET", "/not-callable", 42)

from ombrel_framework.responses import EventSourceResponse, StreamingResponse

async def numbers():
    for n in range(3):
        yield f"{n}\n"

app.route("GET", "/stream", lambda request: StreamingResponse(iter(["a", b"b"]), media_type="text/plain"))
app.route("HEAD", "/stream", lambda request: StreamingResponse(iter(["a"])))
app.route("GET", "/stream-async", lambda request: StreamingResponse(numbers(), headers={"X-Kind": "async"}))
app.route("GET", "/stream-length", lambda request: StreamingResponse(iter(["abc"]), headers={"Content-Length": "3"}))
app.route("GET", "/events", lambda request: EventSourceResponse(iter(["one", {"two": 2}])))

@api("/items")
class Items:
    def __init__(self, request):
        self.request = request

    @get("{id}")
    def show(self, id: int, verbose: bool = False):
        return {"id": id, "verbose": verbose}

app.mount_routes()
_ombrel.clear_routes()
"""

# (method, path, keyword arguments of the client)
ROWS = [
    ("GET", "/text", {}),
    ("GET", "/bytes", {}),
    ("GET", "/echo/7", {"params": {"q": "a b", "n": ["1", "2"]}, "headers": {"X-Trace": "t1"}}),
    ("POST", "/echo/7", {"json": {"a": [1, 2]}}),
    ("PUT", "/echo/7", {"data": {"name": "ada", "tag": "x&y"}}),
    ("POST", "/echo/raw", {"content": b"\xff\xfeok"}),
    ("HEAD", "/text", {}),
    ("GET", "/envelope", {}),
    ("GET", "/interim", {}),
    ("GET", "/refuse", {}),
    ("GET", "/crash", {}),
    ("GET", "/missing", {}),
    ("GET", "/later/5", {}),
    ("GET", "/later-refuse", {}),
    ("GET", "/not-callable", {}),
    ("GET", "/nowhere", {}),
    ("DELETE", "/text", {}),
    ("GET", "/items/3", {"params": {"verbose": "true"}}),
    ("GET", "/items/x", {}),
    ("GET", "/stream", {}),
    ("HEAD", "/stream", {}),
    ("GET", "/stream-async", {}),
    ("GET", "/stream-length", {}),
    ("GET", "/events", {}),
]
IDS = [f"{method} {path}" for method, path, _ in ROWS]


def in_process_app():
    namespace: dict = {}
    exec(textwrap.dedent(APP), namespace)
    return namespace["app"]


def over_socket(port, method, target, fields, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for name, value in fields:
            conn.putheader(name, value)
        conn.endheaders(body or None)
        response = conn.getresponse()
        return response.status, response.getheaders(), response.read()
    finally:
        conn.close()


def comparable(fields):
    # The date is the only field whose value may differ between two answers.
    return [(name.lower(), "<date>" if name.lower() == "date" else value) for name, value in fields]


@pytest.fixture(scope="module", params=[False, True], ids=["plain", "fingerprint"])
def both_paths(request):
    enabled = request.param
    setup = "\nfrom ombrel_framework import settings\nsettings.merge({'fingerprint': {'enabled': True}})\n"
    server = start_server(APP + (setup if enabled else ""), quiet=True)
    settings.merge({"fingerprint": {"enabled": enabled}})
    try:
        yield server, TestClient(in_process_app(), raise_server_exceptions=False)
    finally:
        settings.merge({"fingerprint": {"enabled": False}})
        server.stop()


@pytest.mark.parametrize("method,path,kwargs", ROWS, ids=IDS)
def test_client_answers_like_the_server(both_paths, method, path, kwargs):
    server, client = both_paths
    wire_status, wire_fields, wire_body = over_socket(server.port, *client.build_request(method, path, **kwargs))
    answer = client.request(method, path, **kwargs)
    assert answer.status_code == wire_status
    assert comparable(answer.headers.multi_items()) == comparable(wire_fields)
    assert answer.content == wire_body


def test_response_reads_like_an_http_client_response():
    client = TestClient(in_process_app())
    answer = client.get("/envelope")
    assert answer.status_code == 201 and answer.json() == {"made": True}
    assert answer.headers["SET-cookie"] == "a=1" and "x-kind" in answer.headers
    echoed = client.post("/echo/1", json={"k": "é"}).json()["seen"]
    assert echoed["body"] == '{"k": "\\u00e9"}'
    assert echoed["headers"]["content-type"] == "application/json"
    assert client.get("/bytes").text == "\x00\ufffd"


def test_headers_keep_repeated_fields_in_any_letter_case():
    headers = Headers([("Set-Cookie", "a=1"), ("x-one", "1"), ("set-cookie", "b=2")])
    assert headers.get_list("SET-COOKIE") == ["a=1", "b=2"]
    assert headers["set-cookie"] == "a=1, b=2"
    assert list(headers) == ["set-cookie", "x-one"] and len(headers) == 2
    assert headers.get("absent") is None


@pytest.mark.parametrize(
    "call,error",
    [
        (lambda client: client.post("/echo/1", json={}, content=b"x"), "at most one of json, data and content"),
        (lambda client: client.get("echo/1"), "must start with '/'"),
    ],
    ids=["two-bodies", "relative-path"],
)
def test_client_refuses_ambiguous_requests(call, error):
    with pytest.raises(ValueError, match=error):
        call(TestClient(in_process_app()))


def test_client_needs_an_app():
    with pytest.raises(TypeError, match="needs an App"):
        TestClient(object())  # type: ignore[arg-type]


def test_client_reads_the_server_settings_as_listen_does():
    app = in_process_app()
    message = 'server.access_log must be "color", "plain", "json" or "off", not "loud"'
    settings.merge({"server": {"access_log": "loud"}})
    try:
        with pytest.raises(RuntimeError, match=message):
            TestClient(app).get("/echo/1")
        with pytest.raises(RuntimeError, match=message):
            app.listen("127.0.0.1", 0)
    finally:
        settings.merge({"server": {}})


FAILING = r"""
import asyncio
from ombrel_framework import _ombrel

class Boom(Exception):
    pass

def crash(request):
    raise Boom("secret: token=42")

async def later_crash(request):
    await asyncio.sleep(0)
    raise Boom("secret later")

app = _ombrel.App()
app.route("GET", "/crash", crash)
app.route("GET", "/later-crash", later_crash)
app.route("GET", "/unconvertible", lambda request: {1: "a dict key that JSON cannot hold"})
app.route("GET", "/missing", lambda request: (_ for _ in ()).throw(ValueError("missing query param: q")))
"""


def failing_app():
    namespace: dict = {}
    exec(textwrap.dedent(FAILING), namespace)
    return namespace["app"]


@pytest.mark.parametrize(
    "path,raised",
    [("/crash", "Boom"), ("/later-crash", "Boom"), ("/unconvertible", "TypeError"), ("/missing", "ValueError")],
)
def test_client_raises_a_handlers_exception_unless_told_not_to(path, raised):
    app = failing_app()
    with pytest.raises(Exception) as caught:
        TestClient(app).get(path)
    assert type(caught.value).__name__ == raised
    with pytest.raises(Exception) as streamed:
        with TestClient(app).stream("GET", path):
            pass
    assert type(streamed.value).__name__ == raised
    answer = TestClient(app, raise_server_exceptions=False).get(path)
    assert answer.status_code == (400 if path == "/missing" else 500)
    assert answer.text.startswith(f"handler error: {raised}")


@pytest.mark.parametrize(
    "detail,path,status,body",
    [
        ("generic", "/crash", 500, "Internal Server Error"),
        ("generic", "/later-crash", 500, "Internal Server Error"),
        ("generic", "/unconvertible", 500, "Internal Server Error"),
        ("generic", "/missing", 400, "handler error: ValueError: missing query param: q"),
        ("full", "/crash", 500, "handler error: Boom: secret: token=42"),
    ],
)
def test_error_detail_setting_hides_exception_texts(detail, path, status, body):
    settings.merge({"server": {"error_detail": detail}})
    try:
        answer = TestClient(failing_app(), raise_server_exceptions=False).get(path)
    finally:
        settings.merge({"server": {}})
    assert (answer.status_code, answer.text) == (status, body)


@pytest.mark.parametrize("key,value", [("error_log", "loud"), ("error_detail", "none")])
def test_unknown_error_settings_are_refused(key, value):
    settings.merge({"server": {key: value}})
    try:
        with pytest.raises(RuntimeError, match=f"server.{key} must be"):
            TestClient(failing_app()).get("/crash")
    finally:
        settings.merge({"server": {}})


CLASSY = r"""
from ombrel_framework import _ombrel
from ombrel_framework.api import api, get

_ombrel.clear_routes()

@api("/things")
class Things:
    def __init__(self, request):
        pass

    @get("{id}")
    def show(self, id: int):
        return {"id": id}

app = _ombrel.App()
"""


@pytest.fixture
def classy_app():
    namespace: dict = {}
    exec(textwrap.dedent(CLASSY), namespace)
    yield namespace["app"]
    namespace["_ombrel"].clear_routes()


def test_client_mounts_registered_class_routes_once_as_the_command_line_does(classy_app):
    # The command line's own serving of the same module is in test_cli.py.
    assert TestClient(classy_app).get("/things/4").json() == {"id": 4}
    assert classy_app._mount_registered() is False  # the client mounted them; nothing twice
    mounted = textwrap.dedent(CLASSY).replace("app = _ombrel.App()", "app = _ombrel.App()\napp.mount_routes()")
    namespace: dict = {}
    exec(mounted, namespace)
    assert namespace["app"]._mount_registered() is False
    assert TestClient(namespace["app"]).get("/things/5").json() == {"id": 5}
