"""CORS on a real server: preflights answered by the server itself, the
headers of allowed origins' responses, nothing for other origins."""

import httpx
import pytest

from ombrel_framework import App
from ombrel_framework.testing import TestClient
from serving.server import start_server

SERVED = r"""
from ombrel_framework import _ombrel

calls = []
app = _ombrel.App()

def seen(request, call_next):
    calls.append(request["method"])
    return call_next(request)

app.middleware(seen)
app.route("GET", "/items", lambda request: "items")
app.route("OPTIONS", "/items", lambda request: "options route")
app.route("GET", "/calls", lambda request: calls)
app.cors(
    ["https://app.example", "http://localhost:3000"],
    allow_methods=["GET", "post"],
    allow_headers=["X-Token", "Content-Type"],
    allow_credentials=True,
    expose_headers=["X-Id"],
    max_age=300,
)
"""

APP = "https://app.example"
PREFLIGHT_OK = {
    "access-control-allow-origin": APP,
    "access-control-allow-methods": "GET, POST",
    "access-control-allow-headers": "x-token, content-type",
    "access-control-allow-credentials": "true",
    "access-control-max-age": "300",
    "vary": "Origin",
}
CORS_NAMES = {
    "access-control-allow-origin",
    "access-control-allow-methods",
    "access-control-allow-headers",
    "access-control-allow-credentials",
    "access-control-max-age",
    "access-control-expose-headers",
    "vary",
}


@pytest.fixture(scope="module")
def server():
    srv = start_server(SERVED)
    yield srv
    srv.stop()


def cors_headers(response):
    return {name: value for name, value in response.headers.items() if name in CORS_NAMES}


@pytest.mark.parametrize(
    "headers, status, expected",
    [
        ({"origin": APP, "access-control-request-method": "POST"}, 204, PREFLIGHT_OK),
        (
            {"origin": APP, "access-control-request-method": "GET", "access-control-request-headers": "X-Token"},
            204,
            PREFLIGHT_OK,
        ),
        ({"origin": "https://evil.example", "access-control-request-method": "GET"}, 400, {}),
        ({"origin": APP, "access-control-request-method": "DELETE"}, 400, {}),
        ({"origin": APP, "access-control-request-method": "GET", "access-control-request-headers": "x-other"}, 400, {}),
    ],
    ids=["allowed", "allowed headers", "other origin", "other method", "other header"],
)
def test_preflights(server, headers, status, expected):
    response = httpx.options(f"http://127.0.0.1:{server.port}/items", headers=headers)
    assert response.status_code == status
    assert cors_headers(response) == expected


@pytest.mark.parametrize(
    "origin, expected",
    [
        (
            APP,
            {
                "access-control-allow-origin": APP,
                "vary": "Origin",
                "access-control-allow-credentials": "true",
                "access-control-expose-headers": "X-Id",
            },
        ),
        ("https://evil.example", {}),  # never an echo of any origin
        (None, {}),
    ],
)
def test_responses_to_allowed_origins_are_marked(server, origin, expected):
    response = httpx.get(f"http://127.0.0.1:{server.port}/items", headers={"origin": origin} if origin else {})
    assert (response.status_code, response.text) == (200, "items")
    assert cors_headers(response) == expected


def test_preflights_reach_no_python_code(server):
    base = f"http://127.0.0.1:{server.port}"
    httpx.options(f"{base}/items", headers={"origin": APP, "access-control-request-method": "GET"})
    plain_options = httpx.options(f"{base}/items")  # not a preflight: the route answers
    assert plain_options.text == "options route"
    calls = httpx.get(f"{base}/calls").json()
    assert calls.count("OPTIONS") == 1  # only the plain one: every preflight of this module was answered natively


def test_any_origin_and_configuration_errors():
    app = App()
    app.route("GET", "/", lambda request: "x")
    app.cors("*", allow_headers=["*"])
    client = TestClient(app)
    preflight = client.options(
        "/", headers={"origin": "https://a.example", "access-control-request-method": "GET",
                      "access-control-request-headers": "x-anything"}
    )
    assert preflight.status_code == 204
    assert preflight.headers["access-control-allow-origin"] == "*"
    assert preflight.headers["access-control-allow-headers"] == "x-anything"
    assert client.get("/", headers={"origin": "https://b.example"}).headers["access-control-allow-origin"] == "*"

    with pytest.raises(ValueError, match="cannot go with allow_credentials"):
        App().cors("*", allow_credentials=True)
    with pytest.raises(ValueError, match="scheme://host"):
        App().cors(["https://app.example/path"])
    with pytest.raises(TypeError, match="allow_origins"):
        App().cors(5)
