"""Repeated response headers, cookies (parsing, setting, the test client's
jar) and signed sessions."""

import base64
import time

import pytest

from ombrel_framework import App, cookies
from ombrel_framework.responses import JSONResponse, Response, StreamingResponse
from ombrel_framework.sessions import SessionConfig
from ombrel_framework.testing import TestClient
from serving.server import start_server

SECRET = "s" * 32

# --- a list value is one header line per item -------------------------------------------

REPEATED = {
    "envelope": lambda request: {"body": {"a": 1}, "headers": {"x-tag": ["a", "b"]}},
    "text envelope": lambda request: {"body": "t", "headers": {"x-tag": ["a", "b"]}},
    "raw envelope": lambda request: {"body": b"raw", "headers": {"x-tag": ["a", "b"]}},
    "response": lambda request: JSONResponse({"a": 1}, headers={"x-tag": ["a", "b"]}),
    "stream": lambda request: StreamingResponse(iter(["s"]), headers={"x-tag": ["a", "b"]}),
}


@pytest.mark.parametrize("kind", list(REPEATED))
def test_a_list_header_value_writes_one_field_per_item(kind):
    app = App()
    app.route("GET", "/", REPEATED[kind])
    response = TestClient(app).get("/")
    assert response.status_code == 200
    assert response.headers.get_list("x-tag") == ["a", "b"]


def test_repeated_fields_on_the_wire():
    server = start_server(
        """
        from ombrel_framework import _ombrel
        app = _ombrel.App()
        app.route("GET", "/", lambda request: {"body": b"x", "headers": {"set-cookie": ["a=1", "b=2"]}})
        """
    )
    try:
        raw = server.request(b"GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")
    finally:
        server.stop()
    assert b"\r\nset-cookie: a=1\r\nset-cookie: b=2\r\n" in raw


def test_a_list_holding_a_non_str_is_refused():
    app = App()
    app.route("GET", "/", lambda request: {"body": b"x", "headers": {"x-tag": ["a", 1]}})
    with pytest.raises(TypeError, match="must be str or a list of str"):
        TestClient(app).get("/")
    with pytest.raises(TypeError, match="list of str"):
        Response(b"", headers={"x-tag": ["a", 1]})


# --- cookies ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "header, expected",
    [
        ("a=1; b=2", {"a": "1", "b": "2"}),
        ('a="quoted value"', {"a": "quoted value"}),
        ("a=1; a=2", {"a": "1"}),  # the first (most specific) wins
        ("novalue; =x; ; b=2", {"b": "2"}),  # bad pairs are skipped
        ("a=x=y", {"a": "x=y"}),
        ("", {}),
    ],
)
def test_parse(header, expected):
    assert cookies.parse({"headers": {"cookie": header}}) == expected
    assert cookies.parse(header) == expected


@pytest.mark.parametrize(
    "name, value, options, message",
    [
        ("a b", "1", {}, "cookie name"),
        ("a;b", "1", {}, "cookie name"),
        ("", "1", {}, "cookie name"),
        ("a", "1; Domain=evil", {}, "value may not hold"),
        ("a", "x\r\nset-cookie: b=1", {}, "value may not hold"),
        ("a", 'say "hi"', {}, "value may not hold"),
        ("a", "1", {"path": "/; secure"}, "path may not hold"),
        ("a", "1", {"domain": "x\n"}, "domain may not hold"),
        ("a", "1", {"samesite": "sometimes"}, "samesite must be"),
        ("a", "1", {"samesite": "none"}, "needs secure=True"),
    ],
)
def test_set_cookie_refuses_what_would_inject(name, value, options, message):
    with pytest.raises(ValueError, match=message):
        cookies.set_cookie({"body": ""}, name, value, **options)


def test_set_and_delete_cookie_fields():
    response = cookies.set_cookie({"body": "x"}, "a", "1", max_age=60, domain="example.com", secure=True)
    cookies.delete_cookie(response, "old")
    assert response["headers"]["set-cookie"] == [
        "a=1; Max-Age=60; Path=/; Domain=example.com; SameSite=Lax; Secure; HttpOnly",
        "old=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; SameSite=Lax; HttpOnly",
    ]
    with pytest.raises(TypeError, match="to_response"):
        cookies.set_cookie("plain text", "a", "1")


def test_the_test_client_keeps_and_sends_cookies():
    app = App()

    def login(request):
        return cookies.set_cookie(JSONResponse({}), "user", "ann")

    def logout(request):
        return cookies.delete_cookie({"body": ""}, "user")

    app.route("POST", "/login", login)
    app.route("POST", "/logout", logout)
    app.route("GET", "/who", lambda request: cookies.parse(request))
    client = TestClient(app)
    client.post("/login")
    assert client.cookies == {"user": "ann"}
    assert client.get("/who").json() == {"user": "ann"}
    client.post("/logout")
    assert client.get("/who").json() == {}


# --- sessions -----------------------------------------------------------------------------


def session_app(**options):
    app = App()
    app.sessions(SECRET, **options)

    def count(request):
        session = request["state"]["session"]
        session["n"] = session.get("n", 0) + 1
        return session

    app.route("GET", "/count", count)
    app.route("GET", "/read", lambda request: request["state"]["session"])
    app.route("GET", "/clear", lambda request: request["state"]["session"].clear())
    app.route("GET", "/big", lambda request: request["state"]["session"].update(blob="x" * 5000))
    return app


def test_a_session_lives_in_a_signed_cookie_written_when_it_changes():
    client = TestClient(session_app())
    assert [client.get("/count").json()["n"] for _ in range(3)] == [1, 2, 3]
    read = client.get("/read")
    assert read.json() == {"n": 3} and "set-cookie" not in read.headers  # unchanged: not written
    cleared = client.get("/clear")
    assert cleared.headers["set-cookie"].startswith("session=; Max-Age=0")
    assert client.cookies == {}


def tampered(value):
    payload, stamp, signature = value.split(".")
    forged = base64.urlsafe_b64encode(b'{"n":1000}').rstrip(b"=").decode()
    return {
        "forged payload": f"{forged}.{stamp}.{signature}",
        "forged time": f"{payload}.{int(stamp) + 1}.{signature}",
        "no signature": f"{payload}.{stamp}.",
        "garbage": "%%%not-a-session",
        "bad base64": f"{payload}.{stamp}.!!!!",
    }


def test_tampered_or_expired_cookies_give_an_empty_session():
    client = TestClient(session_app())
    client.get("/count")
    good = client.cookies["session"]
    for name, value in tampered(good).items():
        client.cookies["session"] = value
        assert client.get("/read").json() == {}, name
    config = SessionConfig(SECRET, max_age=60)
    assert config.decode(config.encode({"n": 1}, now=1000), now=1060) == {"n": 1}
    assert config.decode(config.encode({"n": 1}, now=1000), now=1061) is None
    assert SessionConfig("t" * 32).decode(good) is None  # another secret


def test_session_cookie_attributes_and_the_size_limit(capfd):
    client = TestClient(session_app(cookie="sid", max_age=120, samesite="strict", https_only=True))
    field = client.get("/count").headers["set-cookie"]
    assert field.startswith("sid=") and field.endswith("; Max-Age=120; Path=/; SameSite=Strict; Secure; HttpOnly")
    response = client.get("/big")
    assert (response.status_code, response.text) == (500, "Internal Server Error")
    assert "set-cookie" not in response.headers
    assert "over the 4096 browsers keep" in capfd.readouterr().err


def test_session_configuration_errors():
    with pytest.raises(ValueError, match="at least 32 bytes"):
        App().sessions("short")
    with pytest.raises(TypeError, match="str or bytes"):
        App().sessions(12345)
    assert SECRET not in repr(SessionConfig(SECRET))


def test_a_session_reaches_class_based_and_async_handlers_alike():
    app = App()
    app.sessions(SECRET.encode())

    async def remember(request):
        request["state"]["session"]["at"] = int(time.time())
        return "ok"

    app.route("GET", "/remember", remember)
    app.route("GET", "/read", lambda request: sorted(request["state"]["session"]))
    client = TestClient(app)
    assert client.get("/remember").text == "ok"
    assert client.get("/read").json() == ["at"]
