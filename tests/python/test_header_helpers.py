"""The header helpers from Python, a download through the example application,
and the server refusing a header value that carries a line break."""

import http.client
import inspect

import pytest

from ombrel_framework import _ombrel
from ombrel_framework._ombrel import header, prefers_json

from serving.example import get, start_example
from serving.server import start_server


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: header.attachment("reports/2024/summary.pdf"),
         {"Content-Disposition": "attachment; filename=\"summary.pdf\"; filename*=UTF-8''summary.pdf"}),
        (lambda: header.attachment(filename="C:\\temp\\my file.txt"),
         {"Content-Disposition": "attachment; filename=\"my file.txt\"; filename*=UTF-8''my%20file.txt"}),
        (lambda: header.attachment("na\u00efve\n\"q\".txt"),
         {"Content-Disposition": "attachment; filename=\"na\u00efve\\\"q\\\".txt\"; "
                                 "filename*=UTF-8''na%C3%AFve%0A%22q%22.txt"}),
        (lambda: header.attachment("dir/"), {"Content-Disposition": "attachment; filename=\"\"; filename*=UTF-8''"}),
        (lambda: header.inline("dir/"), {"Content-Disposition": "inline"}),
        (lambda: header.inline(), {"Content-Disposition": "inline"}),
        (lambda: header.inline(None), {"Content-Disposition": "inline"}),
        (lambda: header.inline("a\"b.txt"),
         {"Content-Disposition": "inline; filename=\"a\\\"b.txt\"; filename*=UTF-8''a%22b.txt"}),
        (lambda: header.content_type("text/html", "utf-8"), {"Content-Type": "text/html; charset=utf-8"}),
        (lambda: header.content_type("text/html", charset=" "), {"Content-Type": "text/html"}),
        (lambda: header.content_type(media_type="text/html"), {"Content-Type": "text/html"}),
        (lambda: header.content_type("text/html; Charset=latin1", "utf-8"),
         {"Content-Type": "text/html; Charset=latin1"}),
        (lambda: header.location("/items?page=2"), {"Location": "/items?page=2"}),
        (lambda: header.location("https://example.test/a?b=c#d"), {"Location": "https://example.test/a?b=c#d"}),
        (lambda: header.cache_control("private, max-age=0, no-cache"),
         {"Cache-Control": "private, max-age=0, no-cache"}),
        (lambda: header.download("a.bin", media_type=""),
         {"Content-Disposition": "attachment; filename=\"a.bin\"; filename*=UTF-8''a.bin", "Content-Type": ""}),
    ],
)
def test_header_helpers(call, expected):
    assert call() == expected


def test_download_keys_in_order_and_new_dicts():
    result = header.download("a.bin")
    assert list(result.items()) == [
        ("Content-Disposition", "attachment; filename=\"a.bin\"; filename*=UTF-8''a.bin"),
        ("Content-Type", "application/octet-stream"),
    ]
    result["Content-Type"] = "changed"
    assert header.download("a.bin")["Content-Type"] == "application/octet-stream"


@pytest.mark.parametrize(
    "accept, format_query, expected",
    [
        ("application/json", None, True),
        ("text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", None, False),
        ("text/html;q=0.9, application/json;q=0.8", None, False),
        ("text/html, application/json", None, True),
        ("application/json;q=0", None, False),
        ("*/*", None, False),
        (None, "JSON", True),
        ("application/json", "html", True),
        ("text/html", " json", False),
    ],
)
def test_prefers_json(accept, format_query, expected):
    assert prefers_json(accept, format_query) is expected
    assert prefers_json(accept=accept, format_query=format_query) is expected


def test_prefers_json_defaults():
    assert prefers_json() is False


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: header.attachment(None), "argument 'filename': must be str, not None"),
        (lambda: header.attachment(b"a.txt"), "argument 'filename': must be str, not bytes"),
        (lambda: header.inline(1), "argument 'filename': must be str or None, not int"),
        (lambda: header.content_type("text/html", b"utf-8"), "argument 'charset': must be str or None, not bytes"),
        (lambda: header.location(), r"location\(\) missing 1 required positional argument: 'url'"),
        (lambda: header.cache_control("a", "b"), r"cache_control\(\) takes 1 positional argument but 2 were given"),
        (lambda: header.download("a", media_type=1), "argument 'media_type': must be str or None, not int"),
        (lambda: prefers_json(accept=["application/json"]), "argument 'accept': must be str or None, not list"),
        (lambda: prefers_json(format="json"), "unexpected keyword argument 'format'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


@pytest.mark.parametrize(
    "function, signature",
    [
        (header.attachment, "(filename)"),
        (header.inline, "(filename=None)"),
        (header.content_type, "(media_type, charset=None)"),
        (header.location, "(url)"),
        (header.cache_control, "(value)"),
        (header.download, "(filename, media_type=None)"),
        (prefers_json, "(accept=None, format_query=None)"),
        (_ombrel.parse_pagination, "(query, *, default_page_size=20, max_page_size=100)"),
        (_ombrel.paginated_body, "(items, total, params)"),
        (_ombrel.PaginationParams.has_next, "($self, total)"),
        (_ombrel.PaginationParams.has_prev, "($self)"),
        (_ombrel.PaginationParams.total_pages, "($self, total)"),
    ],
)
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature
    inspect.signature(function)


@pytest.fixture(scope="module")
def example():
    srv = start_example()
    yield srv
    srv.stop()


def test_example_download_over_http(example):
    status, headers, data = get(example, "/files/users.csv")
    assert status == 200
    assert headers["content-disposition"] == "attachment; filename=\"users.csv\"; filename*=UTF-8''users.csv"
    assert headers["content-type"] == "text/csv"
    assert data == b"id,name\n1,Ada Lovelace\n2,Alan Turing\n3,Grace Hopper\n"
    assert get(example, "/files/passwd")[0] == 404


def test_example_streams_a_csv_export(example):
    status, headers, data = get(example, "/export.csv?rows=50000")
    assert status == 200 and headers["transfer-encoding"] == "chunked"
    assert headers["content-disposition"].startswith('attachment; filename="export.csv"')
    lines = data.decode().splitlines()
    assert (lines[0], lines[-1], len(lines)) == ("n,square", "49999,2499900001", 50001)


REDIRECT_APP = """
from ombrel_framework import _ombrel
from ombrel_framework._ombrel import header
app = _ombrel.App()
app.route("GET", "/go", lambda r: {"status": 303, "headers": header.location(r["query"].get("next", "/")), "body": ""})
"""


def test_a_location_with_a_line_break_is_refused_with_500():
    srv = start_server(REDIRECT_APP)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
        conn.request("GET", "/go?next=%2Fhome")
        resp = conn.getresponse()
        assert (resp.status, resp.getheader("location"), resp.read()) == (303, "/home", b"")
        # The decoded query value carries CR LF and a header of the attacker's choosing.
        for injected in ("%2Fhome%0D%0ASet-Cookie:%20session=evil", "%2Fhome%0ASet-Cookie:%20a=b", "%2Fhome%00x"):
            conn.request("GET", "/go?next=" + injected)
            resp = conn.getresponse()
            assert (resp.status, resp.read()) == (500, b"Internal Server Error"), injected
            assert resp.getheader("set-cookie") is None
            assert resp.getheader("location") is None
        conn.close()
    finally:
        srv.stop()
