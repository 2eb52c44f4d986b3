"""An App's lifecycle (lifespan, startup and shutdown hooks), app-wide
middleware and exception handlers: on a real server, through the command
line, and through the test client."""

import contextlib
import signal
import socket

import httpx
import pytest

from ombrel_framework import App, HTTPException
from ombrel_framework.middleware import resolve, to_response
from ombrel_framework.responses import StreamingResponse
from ombrel_framework.testing import TestClient
from serving.server import free_port, start_server
from test_cli import start, stop

SERVED = r"""
import asyncio, contextlib
from ombrel_framework import _ombrel
from ombrel_framework.api import api, get
from ombrel_framework.middleware import resolve

def say(text):
    print(text, flush=True)

class Pool:
    pass

@contextlib.asynccontextmanager
async def database(app):
    say("lifespan enter")
    yield {"pool": Pool()}
    say("lifespan exit")

def mark(tag):
    def mw(request, call_next):
        request["state"].setdefault("trace", []).append(tag)
        return call_next(request)
    return mw

async def stamp(request, call_next):
    response = await resolve(call_next(request))
    response["headers"]["x-trace"] = ",".join(request["state"]["trace"])
    return response

app = _ombrel.App()
app.on_startup(lambda: say("startup hook"))
app.on_shutdown(lambda: say("shutdown hook"))
app.lifespan(database)
app.middleware(stamp)
app.middleware(mark("A"))
app.middleware(mark("B"))

app.route("GET", "/plain", lambda request: type(request["state"]["lifespan"]["pool"]).__name__)

@app.get("/typed")
def typed():
    return "typed"

@api("/class", middleware=[mark("c")])
class ClassApi:
    def __init__(self, request):
        self.request = request

    @get("")
    def show(self):
        return type(self.request["state"]["lifespan"]["pool"]).__name__

app.mount_routes()

async def later(request):
    await asyncio.sleep(0)
    raise KeyError("gone")
app.route("GET", "/later", later)
app.exception_handler(LookupError, lambda request, exc: {"status": 418, "body": f"lookup {type(exc).__name__}"})
app.exception_handler(404, lambda request, exc: {"status": 404, "body": {"missing": request["path"]}})
"""


@pytest.fixture(scope="module")
def server():
    srv = start_server(SERVED)
    yield srv
    srv.stop()


@pytest.mark.parametrize(
    "path, body, trace",
    [
        ("/plain", "Pool", "A,B"),  # the lifespan's live object reaches a plain handler
        ("/typed", '"typed"', "A,B"),  # typed routes answer JSON
        ("/class", "Pool", "A,B,c"),  # app-wide middleware is outside the class's own
    ],
)
def test_middleware_wraps_every_route_kind_first_added_outermost(server, path, body, trace):
    response = httpx.get(f"http://127.0.0.1:{server.port}{path}")
    assert (response.status_code, response.text, response.headers["x-trace"]) == (200, body, trace)


def test_exception_and_not_found_handlers_on_the_server(server):
    base = f"http://127.0.0.1:{server.port}"
    later = httpx.get(f"{base}/later")  # raised inside an awaited coroutine
    assert (later.status_code, later.text) == (418, "lookup KeyError")
    missing = httpx.get(f"{base}/nowhere")
    assert (missing.status_code, missing.json()) == (404, {"missing": "/nowhere"})
    assert "x-trace" not in missing.headers  # the native 404 does not pass through middleware


def test_startup_before_serving_shutdown_after_the_stop(server):
    httpx.get(f"http://127.0.0.1:{server.port}/plain")
    server.stop(signal.SIGTERM)
    lines = [line for line in server.stdout.decode().splitlines() if " -> " not in line]
    assert lines == [
        "startup hook",
        "lifespan enter",
        "lifespan exit",
        "shutdown hook",
        "KeyboardInterrupt: Interrupted",
    ]


def test_a_failed_startup_raises_from_listen_and_binds_nothing():
    app = App()
    app.route("GET", "/", lambda request: "never")
    left = []

    @contextlib.contextmanager
    def opened(app):
        try:
            yield {}
        finally:
            left.append("left")

    @contextlib.asynccontextmanager
    async def failing(app):
        raise ConnectionError("database down")
        yield

    app.lifespan(opened)
    app.lifespan(failing)
    port = free_port()
    with pytest.raises(ConnectionError, match="database down"):
        app.listen("127.0.0.1", port)
    assert left == ["left"]  # what was entered is left again
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", port))  # the port stayed free


FAILING_STARTUP = """
from ombrel_framework import _ombrel

app = _ombrel.App()
app.route("GET", "/", lambda request: "never")

@app.on_startup
def connect():
    raise ConnectionError("database down")
"""


def test_the_command_line_exits_3_when_the_startup_fails(tmp_path):
    (tmp_path / "failing.py").write_text(FAILING_STARTUP)
    proc = start(tmp_path, "failing:app", "--port", str(free_port()))
    try:
        _, err = proc.communicate(timeout=30)  # it ends by itself
    finally:
        stop(proc)
    assert proc.returncode == 3
    assert "ombrel: the App's startup failed: ConnectionError: database down" in err.decode()


# --- the test client ---------------------------------------------------------------


def lifespan_app(trace):
    app = App()

    @contextlib.contextmanager
    def resources(app):
        trace.append("enter")
        yield {"client": object()}
        trace.append("exit")

    async def closing():
        trace.append("async shutdown")

    app.lifespan(resources)
    app.on_shutdown(closing)
    app.route("GET", "/", lambda request: sorted(request["state"].get("lifespan", {})))
    return app


def test_the_test_client_block_runs_startup_and_shutdown():
    trace = []
    app = lifespan_app(trace)
    assert TestClient(app).get("/").json() == []  # no block: no startup, no state
    with TestClient(app) as client:
        assert trace == ["enter"]
        assert client.get("/").json() == ["client"]
    assert trace == ["enter", "exit", "async shutdown"]


class Teapot(LookupError):
    pass


def answer(tag):
    return lambda request, exc: {"status": 409, "body": f"{tag}:{type(exc).__name__}"}


@pytest.fixture(scope="module")
def handled():
    app = App()
    for tag, key in (("exception", Exception), ("lookup", LookupError), ("key", KeyError)):
        app.exception_handler(key, answer(tag))

    def raising(request):
        raise {"key": KeyError, "teapot": Teapot, "value": ValueError}[request["params"]["kind"]]("x")

    async def raising_async(request):
        return raising(request)

    app.route("GET", "/sync/{kind}", raising)
    app.route("GET", "/async/{kind}", raising_async)
    return TestClient(app)


@pytest.mark.parametrize("mode", ["sync", "async"])
@pytest.mark.parametrize(
    "kind, body",
    [("key", "key:KeyError"), ("teapot", "lookup:Teapot"), ("value", "exception:ValueError")],
)
def test_the_most_specific_class_of_the_mro_answers(handled, mode, kind, body):
    response = handled.get(f"/{mode}/{kind}")
    assert (response.status_code, response.text) == (409, body)


def test_status_handlers_replace_the_frameworks_own_answers():
    app = App()
    app.exception_handler(500, lambda request, exc: {"status": 503, "body": f"sorry: {exc}"})

    @app.exception_handler(HTTPException)
    async def http_error(request, exc):
        return {"status": exc.status, "body": "custom", "headers": {"x-handled": "1"}}

    def broken(request):
        raise RuntimeError("disk full")

    async def forbidden(request):
        raise HTTPException(403, "no")

    def handler_fails(request):
        raise KeyError("k")

    app.route("GET", "/broken", broken)
    app.route("GET", "/forbidden", forbidden)
    client = TestClient(app)
    assert (client.get("/broken").status_code, client.get("/broken").text) == (503, "sorry: disk full")
    response = client.get("/forbidden")
    assert (response.status_code, response.text, response.headers["x-handled"]) == (403, "custom", "1")
    assert client.get("/nowhere").text == "Not Found"  # no 404 handler: the native answer stays

    async def fails_async(request, exc):
        return 1 / 0

    for handler in (lambda request, exc: 1 / 0, fails_async):
        failing = App()
        failing.exception_handler(KeyError, handler)
        failing.exception_handler(ZeroDivisionError, lambda request, exc: "never: a handler's failure is not handled")
        failing.route("GET", "/", handler_fails)
        with pytest.raises(ZeroDivisionError):
            TestClient(failing).get("/")
        response = TestClient(failing, raise_server_exceptions=False).get("/")
        assert response.status_code == 500  # the framework's own answer, not the ZeroDivisionError handler's


def test_registration_errors():
    app = App()
    with pytest.raises(TypeError, match="exception class or an int status"):
        app.exception_handler("KeyError", lambda request, exc: None)
    with pytest.raises(ValueError, match="100 to 999"):
        app.exception_handler(42, lambda request, exc: None)
    with pytest.raises(TypeError, match="middleware must be callable"):
        app.middleware(object())
    with pytest.raises(TypeError, match="must be callable"):
        app.on_startup("not callable")


def test_a_middleware_reads_and_changes_any_result():
    app = App()

    async def rewrite(request, call_next):
        response = await resolve(call_next(request))
        if isinstance(response, StreamingResponse):
            response.headers["x-stream"] = ["1", "2"]
            return response
        response["status"] = 201
        response["headers"]["x-length"] = str(len(response["body"]))
        response["body"] = response["body"].upper()
        return response

    def guard(request, call_next):
        if request["query"].get("deny"):
            return {"status": 401, "body": "denied"}
        return call_next(request)

    async def later(request):
        return {"n": 1}

    app.middleware(guard)
    app.middleware(rewrite)
    app.route("GET", "/text", lambda request: "hello")
    app.route("GET", "/json", later)
    app.route("GET", "/stream", lambda request: StreamingResponse(iter(["a", "b"])))
    client = TestClient(app)

    text = client.get("/text")
    assert (text.status_code, text.text, text.headers["x-length"]) == (201, "HELLO", "5")
    data = client.get("/json")
    assert (data.status_code, data.content, data.headers["content-type"]) == (201, b'{"N":1}', "application/json")
    stream = client.get("/stream")
    assert (stream.status_code, stream.text, stream.headers.get_list("x-stream")) == (200, "ab", ["1", "2"])
    assert client.get("/text", params={"deny": "1"}).status_code == 401

    assert to_response({"status": 204})["status"] == 204
    pending = later({})
    with pytest.raises(TypeError, match="resolve"):
        to_response(pending)
    pending.close()
