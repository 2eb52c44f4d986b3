"""Class-based APIs mounted on an App and served over HTTP by real clients."""

import http.client
import json

import pytest

from serving.server import start_server

APP = r"""
import asyncio
from typing import Optional
from ombrel_framework import _ombrel
from ombrel_framework.api import api, get, post, route
from ombrel_framework.http import HTTPException

constructed = []

def trace(tag):
    def mw(request, call_next):
        request["state"].setdefault("trace", []).append(tag)
        return call_next(request)
    return mw

@api("/items", middleware=[trace("a"), trace("b")])
class ItemsModule:
    def __init__(self, request):
        constructed.append(request["path"])
        self.request = request

    @get("{id}")
    def show(self, id: int, verbose: bool = False, note: Optional[str] = None, ratio: float = 1.0):
        return {"args": [id, verbose, note, ratio], "trace": self.request["state"]["trace"]}

    @post("{id}")
    def update(self, id: int, page: int, name: str = "", flag: Optional[bool] = None):
        return {"args": [id, page, name, flag]}

    @get("missing/{code}")
    def missing(self, code: int):
        raise HTTPException(code, {"detail": "no such item"}, {"x-reason": "gone"})

    @get("bad-exception")
    def bad_exception(self):
        error = HTTPException(404, "x")
        error.headers = None
        raise error

    @get("async/[n]")
    async def later(self, n: int):
        await asyncio.sleep(0.001)
        return {"n": n * 2}

    @get("response")
    def response(self):
        return {"status": 201, "body": "made"}

class Base:
    def __init__(self, request):
        self.request = request

@api("/old")
class OldModule(Base):
    def get(self):
        return "old"

def rewrite(request, call_next):
    # Hands the invoker a request dictionary shaped by the query.
    kind = request["query"].get("shape")
    shapes = {
        "no-body": {k: v for k, v in request.items() if k != "body"},
        "bad-params": dict(request, params={"id": 5}),
        "bad-state": dict(request, state={"n": 2**70}),
        "no-dicts": {"method": "POST", "body": '{"page": 3}', "params": ["x"], "query": None, "headers": 1},
    }
    return call_next(shapes.get(kind, request))

@api("/shaped", middleware=[rewrite])
class ShapedModule(Base):
    @post("{id}")
    def echo(self, id: Optional[str] = None, page: int = 0):
        return {"id": id, "page": page, "raw": self.request.get("body")}

app = _ombrel.App()
app.route("GET", "/constructed", lambda request: {"constructed": constructed})
app.mount_routes()
_ombrel.clear_routes()  # mounted routes stay

@api("/new")
class NewModule(Base):
    def get(self):
        return "new"

app.mount_routes()
"""


@pytest.fixture(scope="module")
def server():
    srv = start_server(APP)
    yield srv
    srv.stop()


def call(server, method, target, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request(method, target, body=body)
        response = conn.getresponse()
        data = response.read()
        content_type = response.getheader("content-type", "")
        value = json.loads(data) if content_type == "application/json" else data.decode()
        return response.status, value, dict(response.getheaders())
    finally:
        conn.close()


@pytest.mark.parametrize(
    "method, target, body, expected",
    [
        # Path parameters win over the query; query values are coerced by their hints.
        ("GET", "/items/5?id=9&verbose=yes&note=hi&ratio=2", None, [5, True, "hi", 2.0]),
        ("GET", "/items/x?verbose=0&ratio=abc", None, ["x", False, None, "abc"]),
        # Methods with a body read the JSON body, never the query.
        ("POST", "/items/1?page=3", '{"page": 2, "name": 7, "flag": null}', [1, 2, "7", None]),
        ("POST", "/items/1?page=3", "[1]", [1, None, "", None]),
        ("post", "/items/1", '{"page": "4", "flag": 1}', [1, 4, "", True]),
    ],
)
def test_binding_by_source(server, method, target, body, expected):
    status, value, _ = call(server, method, target, body)
    assert status == 200
    assert value["args"] == expected


def test_middleware_runs_first_outermost(server):
    assert call(server, "GET", "/items/1")[1]["trace"] == ["a", "b"]


def test_refused_value_answers_400_without_constructing_the_class(server):
    before = call(server, "GET", "/constructed")[1]["constructed"]
    status, value, headers = call(server, "POST", "/items/2", '{"page": true}')
    assert (status, value, headers["content-type"]) == (400, {"detail": "expected int, got bool"}, "application/json")
    assert call(server, "GET", "/constructed")[1]["constructed"] == before


@pytest.mark.parametrize(
    "target, status, body",
    [
        ("/items/missing/404", 404, {"detail": "no such item"}),
        ("/items/missing/410", 410, {"detail": "no such item"}),
        ("/items/async/21", 200, {"n": 42}),
        ("/items/response", 201, "made"),
        ("/old", 200, "old"),
        ("/new", 200, "new"),
    ],
)
def test_results_and_http_exceptions(server, target, status, body):
    got_status, got_body, headers = call(server, "GET", target)
    assert (got_status, got_body) == (status, body)
    if "missing" in target:
        assert headers["x-reason"] == "gone"


def test_http_exception_without_headers_is_an_ordinary_error(server):
    status, body, _ = call(server, "GET", "/items/bad-exception")
    assert status == 500 and body.startswith("handler error: HTTPException: ")


@pytest.mark.parametrize(
    "shape, status, body",
    [
        ("no-body", 200, {"id": "7", "page": 0, "raw": None}),
        ("no-dicts", 200, {"id": None, "page": 3, "raw": '{"page": 3}'}),
        ("bad-params", 500, "handler error: TypeError: request 'params' must map str to str, not int"),
        ("bad-state", 500, "handler error: OverflowError: "),
    ],
)
def test_request_dictionary_shapes(server, shape, status, body):
    got_status, got_body, _ = call(server, "POST", f"/shaped/7?shape={shape}", '{"page": 1}')
    assert got_status == status
    if status == 200:
        assert got_body == body
    else:
        assert got_body.startswith(body)
