"""The companion's pages and helpers: the monitor page mounted from the
monitor configuration, the docs page's context from an OpenAPI document, and
the form-body parser."""

import json

import pytest

from ombrel_framework.docs import docs_context, render_docs
from ombrel_framework.forms import parse_form, parse_form_lists
from serving.server import start_server

MONITOR_APP = """
from ombrel_framework import _ombrel
from ombrel_framework.monitor import mount_monitor
config = _ombrel.Settings()
config.merge({settings!r})
_ombrel.cache_configure(config)
_ombrel.cache_set("greeting", "<hello>")
app = _ombrel.App()
mounted = mount_monitor(app)
app.route("GET", "/mounted", lambda request: mounted)
"""


def fetch(server, method, path):
    raw = server.request(f"{method} {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split()[1]), head.decode("latin-1").lower(), body


@pytest.mark.parametrize(
    "settings, page",
    [
        ({"monitor": {"enabled": True}}, "/__ombrel/monitor"),
        ({"monitor": {"enabled": True, "path": "admin/cache/"}}, "/admin/cache"),
        ({"cache": {"monitor": {"enabled": True, "path": "/ops"}}}, "/ops"),
    ],
)
def test_enabled_monitor_serves_page_and_json_twin_on_get_only(settings, page):
    server = start_server(MONITOR_APP.format(settings=settings), quiet=True)
    try:
        assert fetch(server, "GET", "/mounted")[2] == b"true"
        status, head, body = fetch(server, "GET", page)
        assert status == 200 and "content-type: text/html; charset=utf-8" in head
        assert "cache-control: no-store" in head  # it shows cached values as they are now
        assert b"<td>&quot;&lt;hello&gt;&quot;</td>" in body  # the cached value, escaped
        assert f'href="{page}/json"'.encode() in body
        status, head, body = fetch(server, "GET", page + "/json")
        snapshot = json.loads(body)
        assert status == 200 and snapshot["monitor"] == {"enabled": True, "path": page}
        assert "content-type: application/json" in head and "cache-control: no-store" in head
        assert [entry["key"] for entry in snapshot["entries"]] == ["greeting"]
        assert fetch(server, "POST", page)[0] == 404
    finally:
        server.stop()


def test_disabled_monitor_serves_nothing():
    server = start_server(MONITOR_APP.format(settings={"monitor": {"enabled": False, "path": "/ops"}}), quiet=True)
    try:
        assert fetch(server, "GET", "/mounted")[2] == b"false"
        assert [fetch(server, "GET", path)[0] for path in ("/ops", "/ops/json", "/__ombrel/monitor")] == [404] * 3
    finally:
        server.stop()


SPEC = {
    "openapi": "3.0.3",
    "info": {"title": "Shop <api>", "version": "2.1"},
    "paths": {
        "/items/{item_id}": {
            "get": {
                "operationId": "show",
                "summary": "One item",
                "tags": ["items", "extra"],
                "parameters": [
                    {"in": "path", "name": "item_id", "required": True, "schema": {"type": "integer", "format": "int64"}},
                    {"in": "query", "name": "fields", "schema": {"type": "array", "items": {"type": "string"}}},
                ],
                "responses": {"200": {"description": "OK", "content": {"application/json": {"schema": {"type": "object"}}}}},
            },
            "delete": {"deprecated": True, "tags": ["items"], "responses": {"204": {"description": "Gone"}}},
        },
        "/ping": {
            "post": {
                "requestBody": {
                    "required": True,
                    "content": {
                        "application/json": {
                            "schema": {
                                "type": "object",
                                "properties": {"n": {"type": "integer"}, "note": {"type": "string"}},
                                "required": ["n"],
                            }
                        }
                    },
                },
                "responses": {},
            }
        },
    },
}


def test_docs_context_groups_operations_by_first_tag_with_their_details():
    context = docs_context(SPEC, "/openapi.json")
    assert [(g["tag"], [(op["method"], op["path"]) for op in g["operations"]]) for g in context["groups"]] == [
        ("items", [("GET", "/items/{item_id}"), ("DELETE", "/items/{item_id}")]),
        ("default", [("POST", "/ping")]),
    ]
    show, remove = context["groups"][0]["operations"]
    assert show["param_rows"] == [["item_id", "path", "integer (int64)", "yes"], ["fields", "query", "array of string", "no"]]
    assert show["response_rows"] == [["200", "OK", '{"type":"object"}']]
    assert (show["deprecated"], remove["deprecated"], remove["id"]) == (False, True, "DELETE /items/{item_id}")
    ping = context["groups"][1]["operations"][0]
    assert ping["body_required"] and json.loads(ping["body_example"]) == {"n": 0}
    assert context["operation_badge"] == "3 operations" and not context["empty"]


def test_docs_page_escapes_document_text_and_marks_deprecated_operations():
    page = render_docs(SPEC, "/openapi.json")
    assert "<h1>Shop &lt;api&gt;</h1>" in page
    assert page.count('class="ombrel-docs__path ombrel-docs__path--deprecated"') == 1
    assert page.count("data-ombrel-try") == 3 + 1  # three forms, plus the script's selector
    assert "<script src" not in page and "https://" not in page
    empty = render_docs({"paths": {}})
    assert "No class-based routes are registered yet." in empty and "data-ombrel-operation" not in empty


@pytest.mark.parametrize(
    "body, fields",
    [
        ("", {}),
        ("name=Ada+Lovelace&city=London%20UK", {"name": "Ada Lovelace", "city": "London UK"}),
        ("a=1&a=2&b=", {"a": "2", "b": ""}),  # the last value wins, blanks are kept
        ("flag&x=%E2%82%AC", {"flag": "", "x": "€"}),
        (b"bad=%ff&raw=\xe2\x82\xac", {"bad": "\ufffd", "raw": "€"}),  # bytes; invalid UTF-8 replaced
        ("semi=a;b", {"semi": "a;b"}),  # only "&" separates fields
    ],
)
def test_parse_form(body, fields):
    assert parse_form(body) == fields


def test_parse_form_lists_and_limits():
    assert parse_form_lists("tag=a&tag=b&x=1") == {"tag": ["a", "b"], "x": ["1"]}
    assert parse_form("&".join(f"f{i}=v" for i in range(5)), max_fields=5)["f4"] == "v"
    with pytest.raises(ValueError, match="more than 5 fields"):
        parse_form("&".join(f"f{i}=v" for i in range(6)), max_fields=5)
    with pytest.raises(TypeError, match="str or bytes"):
        parse_form(None)


BYTES_APP = """
from ombrel_framework import _ombrel
app = _ombrel.App()
app.route("POST", "/raw", lambda request: {"body": request["body_bytes"], "headers": {"x-keys": ",".join(request)}}, raw_body=True)
app.route("POST", "/text", lambda request: {"body": request["body"].encode(), "headers": {"x-keys": ",".join(request)}})
"""


def test_raw_body_routes_get_the_exact_bytes_and_others_keep_their_keys():
    payload = b"\x89PNG\r\n\x1a\n\x00\xff\xfe" + bytes(range(256))
    server = start_server(BYTES_APP, quiet=True)
    try:
        answers = {}
        for path in ("/raw", "/text"):
            raw = server.request(
                f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {len(payload)}\r\nConnection: close\r\n\r\n".encode()
                + payload
            )
            head, _, body = raw.partition(b"\r\n\r\n")
            keys = [line.split(b": ", 1)[1] for line in head.split(b"\r\n") if line.lower().startswith(b"x-keys:")]
            answers[path] = (keys[0].decode(), body)
    finally:
        server.stop()
    keys = "method,path,body,headers,params,query,state"
    assert answers["/raw"] == (keys + ",body_bytes", payload)
    assert answers["/text"] == (keys, payload.decode("utf-8", errors="replace").encode())


def test_raw_body_must_be_a_bool():
    from ombrel_framework._ombrel import App

    with pytest.raises(TypeError, match="raw_body"):
        App().route("POST", "/x", print, raw_body=1)
    assert "raw_body=False" in App.route.__text_signature__
