"""Static mounts and FileResponse against a real server: conditional and
range requests, paths that try to leave the served directory, precompressed
siblings, and large files (sparse, so the disk holds next to nothing)."""

import http.client
import os
import random
import shutil
import subprocess

import httpx
import pytest

from serving.server import start_server

DATA = random.Random(7).randbytes(100_000)
CSS = ("body { color: black; }\n" * 100).encode()
BIG = 64 * 1024 * 1024

APP = r"""
import os
from ombrel_framework import _ombrel
from ombrel_framework.responses import FileResponse
root = os.environ["ROOT"]
public = os.path.join(root, "public")
app = _ombrel.App()
app.static("/static", public, max_age=60)
app.static("/bare/files", public, index=None, precompressed=False)
# Registered after the mount: a path under the prefix never reaches it.
app.route("GET", "/static/{name}", lambda request: "shadowed")
app.route("GET", "/file", lambda request: FileResponse(os.path.join(public, "data.bin")))
app.route("GET", "/download", lambda request: FileResponse(os.path.join(public, "data.bin"), filename="report 1.bin"))
app.route("GET", "/gone", lambda request: FileResponse(os.path.join(public, "no-such-file")))
app.route("GET", "/a-directory", lambda request: FileResponse(public))
"""


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("static")
    public = root / "public"
    (public / "sub").mkdir(parents=True)
    (public / "empty-dir").mkdir()
    (public / "data.bin").write_bytes(DATA)
    (public / "style.css").write_bytes(CSS)
    (public / "style.css.br").write_bytes(b"brotli bytes of the stylesheet")
    (public / "style.css.gz").write_bytes(b"gzip bytes of the stylesheet")
    (public / "page.html").write_bytes(b"<p>page</p>")
    (public / "sub" / "index.html").write_bytes(b"<p>index</p>")
    (public / "app.weird").write_bytes(b"?")
    (root / "secret.txt").write_bytes(b"outside the served directory")
    os.symlink("../secret.txt", public / "escape-file")
    os.symlink("..", public / "escape-dir")
    os.symlink("/etc", public / "absolute-dir")
    os.symlink("page.html", public / "inside-link")
    os.mkfifo(public / "pipe")
    with open(public / "big.bin", "wb") as big:
        big.truncate(BIG)  # sparse: no block written
    return root


@pytest.fixture(scope="module")
def server(root):
    running = start_server(APP, env={"ROOT": str(root)})
    yield running
    running.stop()


def fetch(server, path, headers=None, method="GET"):
    """(status, headers with lower-case names, body) exactly as sent: no
    decoding, no path normalisation."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.putrequest(method, path, skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value)
        conn.endheaders()
        answer = conn.getresponse()
        return answer.status, {name.lower(): value for name, value in answer.getheaders()}, answer.read()
    finally:
        conn.close()


# Placeholders {etag} and {modified} stand for the file's own validators.
CONDITIONAL = [
    ({}, 200, {"accept-ranges": "bytes", "content-length": "100000"}, DATA),
    ({"if-none-match": "{etag}"}, 304, {"etag": "{etag}"}, b""),
    ({"if-none-match": 'W/{etag}'}, 304, {}, b""),
    ({"if-none-match": '"other", {etag}'}, 304, {}, b""),
    ({"if-none-match": "*"}, 304, {}, b""),
    ({"if-none-match": '"other"'}, 200, {}, DATA),
    ({"if-none-match": '"other"', "if-modified-since": "{modified}"}, 200, {}, DATA),
    ({"if-modified-since": "{modified}"}, 304, {"last-modified": "{modified}"}, b""),
    ({"if-modified-since": "Thu, 01 Jan 1970 00:00:01 GMT"}, 200, {}, DATA),
    ({"if-modified-since": "not a date"}, 200, {}, DATA),
    ({"range": "bytes=0-99"}, 206, {"content-range": "bytes 0-99/100000", "content-length": "100"}, DATA[:100]),
    ({"range": "bytes=99990-"}, 206, {"content-range": "bytes 99990-99999/100000"}, DATA[99990:]),
    ({"range": "bytes=-10"}, 206, {"content-range": "bytes 99990-99999/100000"}, DATA[-10:]),
    ({"range": "bytes=99999-200000"}, 206, {"content-range": "bytes 99999-99999/100000"}, DATA[-1:]),
    ({"range": "bytes=100000-"}, 416, {"content-range": "bytes */100000"}, b""),
    ({"range": "bytes=-0"}, 416, {"content-range": "bytes */100000"}, b""),
    ({"range": "bytes=0-1,5-6"}, 200, {"content-length": "100000"}, DATA),
    ({"range": "bytes=5-1"}, 200, {}, DATA),
    ({"range": "lines=1-2"}, 200, {}, DATA),
    ({"range": "bytes=0-9", "if-range": "{etag}"}, 206, {}, DATA[:10]),
    ({"range": "bytes=0-9", "if-range": "{modified}"}, 206, {}, DATA[:10]),
    ({"range": "bytes=0-9", "if-range": '"other"'}, 200, {}, DATA),
    ({"range": "bytes=0-9", "if-range": "W/{etag}"}, 200, {}, DATA),
    ({"range": "bytes=0-9", "if-none-match": "{etag}"}, 304, {}, b""),
]


@pytest.mark.parametrize("path", ["/static/data.bin", "/file"])
@pytest.mark.parametrize("asked, status, expected, body", CONDITIONAL)
def test_conditional_and_range_requests(server, path, asked, status, expected, body):
    _, first, _ = fetch(server, path)
    fill = lambda text: text.replace("{etag}", first["etag"]).replace("{modified}", first["last-modified"])
    got_status, headers, got_body = fetch(server, path, {name: fill(value) for name, value in asked.items()})
    assert (got_status, got_body) == (status, body)
    for name, value in expected.items():
        assert headers[name] == fill(value)
    if status in (200, 206, 304):
        assert headers["etag"] == first["etag"] and headers["last-modified"] == first["last-modified"]


def test_a_file_answer_names_its_type_validators_and_caching(server):
    status, headers, body = fetch(server, "/static/style.css", method="HEAD")
    assert (status, body) == (200, b"")
    assert headers["content-type"] == "text/css; charset=utf-8"
    assert headers["content-length"] == str(len(CSS))
    assert headers["cache-control"] == "public, max-age=60"
    assert headers["vary"] == "Accept-Encoding"
    assert headers["etag"].startswith('"') and headers["etag"] == fetch(server, "/static/style.css")[1]["etag"]
    assert fetch(server, "/static/app.weird")[1]["content-type"] == "application/octet-stream"
    # The other mount: no caching, no siblings.
    _, bare, _ = fetch(server, "/bare/files/style.css", {"accept-encoding": "br"})
    assert "cache-control" not in bare and "vary" not in bare and "content-encoding" not in bare


@pytest.mark.parametrize(
    "accept, coding, body",
    [
        ("br", "br", b"brotli bytes of the stylesheet"),
        ("gzip", "gzip", b"gzip bytes of the stylesheet"),
        ("gzip, br", "br", b"brotli bytes of the stylesheet"),
        ("gzip;q=1, br;q=0.5", "gzip", b"gzip bytes of the stylesheet"),
        ("br;q=0, *", "gzip", b"gzip bytes of the stylesheet"),
        ("zstd", None, CSS),
        ("identity", None, CSS),
    ],
)
def test_a_precompressed_sibling_goes_to_clients_that_accept_its_coding(server, accept, coding, body):
    status, headers, got = fetch(server, "/static/style.css", {"accept-encoding": accept})
    assert (status, got) == (200, body)
    assert headers.get("content-encoding") == coding
    assert headers["vary"] == "Accept-Encoding"
    _, identity, _ = fetch(server, "/static/style.css")
    assert (headers["etag"] == identity["etag"]) == (coding is None)
    # A sibling's own validators make its conditional requests work.
    assert fetch(server, "/static/style.css", {"accept-encoding": accept, "if-none-match": headers["etag"]})[0] == 304


def test_a_range_request_gets_the_files_own_bytes_even_when_a_sibling_exists(server):
    status, headers, body = fetch(server, "/static/style.css", {"accept-encoding": "br", "range": "bytes=0-3"})
    assert (status, body, headers.get("content-encoding")) == (206, CSS[:4], None)


@pytest.mark.parametrize(
    "path, status, body",
    [
        ("/static/page.html", 200, b"<p>page</p>"),
        ("/static/sub/", 200, b"<p>index</p>"),
        ("/static/sub", 200, b"<p>index</p>"),
        ("/static/", 404, b"Not Found"),  # the directory itself has no index.html
        ("/static/empty-dir/", 404, b"Not Found"),
        ("/bare/files/sub/", 404, b"Not Found"),  # index=None
        ("/static/inside-link", 200, b"<p>page</p>"),  # a symlink that stays inside
        ("/static/../secret.txt", 404, b"Not Found"),
        ("/static/sub/../../secret.txt", 404, b"Not Found"),
        ("/static/%2e%2e/secret.txt", 404, b"Not Found"),
        ("/static/%2E%2E/secret.txt", 404, b"Not Found"),
        ("/static/sub%2f..%2f..%2fsecret.txt", 404, b"Not Found"),
        ("/static/..%2fsecret.txt", 404, b"Not Found"),
        ("/static/..%5csecret.txt", 404, b"Not Found"),
        ("/static/..\\secret.txt", 404, b"Not Found"),
        ("/static/page.html%00.txt", 404, b"Not Found"),
        ("/static/%2fetc%2fpasswd", 404, b"Not Found"),
        ("/static//etc/passwd", 404, b"Not Found"),
        ("/static/escape-file", 404, b"Not Found"),
        ("/static/escape-dir/secret.txt", 404, b"Not Found"),
        ("/static/absolute-dir/passwd", 404, b"Not Found"),
        ("/static/pipe", 404, b"Not Found"),  # not a regular file, and no blocking open
        ("/static/%zz", 404, b"Not Found"),
        ("/static/nothing-here", 404, b"Not Found"),  # the later route is never reached
    ],
)
def test_paths_resolve_beneath_the_directory_only(server, path, status, body):
    got_status, _, got_body = fetch(server, path)
    assert (got_status, got_body) == (status, body)


def test_other_methods_under_a_mount_are_refused_with_the_allowed_ones(server):
    status, headers, _ = fetch(server, "/static/page.html", method="POST")
    assert (status, headers["allow"]) == (405, "GET, HEAD")


def test_file_response_downloads_and_failures(server):
    status, headers, body = fetch(server, "/download")
    assert (status, body) == (200, DATA)
    assert headers["content-disposition"] == "attachment; filename=\"report 1.bin\"; filename*=UTF-8''report%201.bin"
    assert headers["content-type"] == "application/octet-stream"
    assert fetch(server, "/gone")[0] == 404
    assert fetch(server, "/a-directory")[0] == 404


def test_unreadable_files_are_logged(root):
    # Its own server, whose log this test reads.
    running = start_server(APP, env={"ROOT": str(root)})
    try:
        assert fetch(running, "/gone")[0] == 404
    finally:
        running.stop()
    assert b"FileResponse cannot send " + str(root / "public" / "no-such-file").encode() in running.stderr
    assert b"No such file or directory" in running.stderr


@pytest.mark.unsanitized("runs curl")
@pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
def test_curl_ranges_and_a_sparse_64_mib_file(server):
    base = f"http://127.0.0.1:{server.port}"
    part = subprocess.run(["curl", "-sf", "-r", "10-19", base + "/static/data.bin"], capture_output=True, check=True)
    assert part.stdout == DATA[10:20]
    tail = subprocess.run(["curl", "-sf", "-r", f"{BIG - 64}-", base + "/static/big.bin"], capture_output=True, check=True)
    assert tail.stdout == bytes(64)
    whole = subprocess.run(
        ["curl", "-sf", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", base + "/static/big.bin"],
        capture_output=True,
        check=True,
        text=True,
    )
    assert whole.stdout == f"200 {BIG}"


def test_httpx_reads_a_large_file_in_pieces(server):
    with httpx.Client(base_url=f"http://127.0.0.1:{server.port}", timeout=30) as client:
        with client.stream("GET", "/static/big.bin") as answer:
            total = sum(len(piece) for piece in answer.iter_raw())
        assert total == BIG and answer.headers["content-length"] == str(BIG)
        assert client.get("/file").content == DATA


def test_the_test_client_serves_mounts_like_the_server(root):
    from ombrel_framework import _ombrel
    from ombrel_framework.testing import TestClient

    app = _ombrel.App()
    app.static("/static", root / "public")
    client = TestClient(app)
    first = client.get("/static/data.bin", headers={"range": "bytes=0-9"})
    assert (first.status_code, first.content, first.headers["content-range"]) == (206, DATA[:10], "bytes 0-9/100000")
    assert client.get("/static/page.html", headers={"if-none-match": first.headers["etag"]}).status_code == 200
    assert client.get("/static/../secret.txt").status_code == 404


@pytest.mark.parametrize(
    "prefix, directory, error",
    [
        ("static", ".", "a static prefix must start with '/'"),
        ("/static/{name}", ".", "a static prefix has no parameters"),
        ("/static", "/no/such/directory", "cannot serve /no/such/directory: No such file or directory"),
    ],
)
def test_static_refuses_mounts_it_cannot_serve(prefix, directory, error):
    from ombrel_framework import _ombrel

    with pytest.raises(ValueError, match=error.replace("{", r"\{").replace("}", r"\}")):
        _ombrel.App().static(prefix, directory)


def test_a_file_response_passes_through_middleware_and_keeps_its_ranges(root):
    from ombrel_framework import _ombrel
    from ombrel_framework.responses import FileResponse
    from ombrel_framework.testing import TestClient

    app = _ombrel.App()

    @app.middleware
    def tag(request, call_next):
        response = call_next(request)
        response.headers["x-seen"] = "yes"
        return response

    app.route("GET", "/file", lambda request: FileResponse(root / "public" / "data.bin"))
    app.static("/static", root / "public")
    with TestClient(app) as client:
        answer = client.get("/file", headers={"range": "bytes=-4"})
        assert (answer.status_code, answer.content, answer.headers["x-seen"]) == (206, DATA[-4:], "yes")
        assert "x-seen" not in client.get("/static/page.html").headers  # static answers skip middleware
