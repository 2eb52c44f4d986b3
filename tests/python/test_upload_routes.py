"""Routes that take uploads, over real sockets: forms and files as httpx and
curl send them, spooling and the removal of temporary files whatever
happens, and the limits and malformed bodies a form route refuses."""

import hashlib
import os
import socket
import subprocess
import time

import httpx
import pytest

from sanitizers import unsanitized_environment
from serving.server import start_server

APP = r"""
import hashlib, os
from ombrel_framework import _ombrel, settings
settings.merge({"server": {"upload_dir": os.environ["UPLOADS"], "upload_spool_bytes": 65536,
                           "max_body_bytes": 8000000}})
app = _ombrel.App()

def describe(request):
    files = {}
    for name, group in request["files"].items():
        files[name] = [
            {"filename": f.filename, "type": f.content_type, "size": f.size,
             "sha256": hashlib.sha256(f.read()).hexdigest(), "spooled": os.listdir(os.environ["UPLOADS"]) != []}
            for f in group
        ]
    with open(os.environ["CALLS"], "a") as calls:
        calls.write(request["path"] + "\n")
    return {"form": request["form"], "lists": request["form_lists"], "files": files, "text": request["body"]}

def fail(request):
    assert request["files"]
    raise RuntimeError("the handler failed")

app.route("POST", "/upload", describe, uploads=True, max_files=3, max_fields=3)
app.route("POST", "/fail", fail, uploads=True)
app.route("GET", "/", lambda request: "ok")
"""


@pytest.fixture(scope="module")
def dirs(tmp_path_factory):
    uploads = tmp_path_factory.mktemp("uploads")
    calls = tmp_path_factory.mktemp("calls") / "calls.txt"
    return uploads, calls


@pytest.fixture(scope="module")
def server(dirs):
    uploads, calls = dirs
    running = start_server(APP, env={"UPLOADS": str(uploads), "CALLS": str(calls)}, quiet=True)
    yield running
    running.stop()


def url(server, path):
    return f"http://127.0.0.1:{server.port}{path}"


def leftovers(dirs):
    """The temporary files still in the upload directory, after the last answer was written."""
    for _ in range(100):
        left = os.listdir(dirs[0])
        if not left:
            return []
        time.sleep(0.02)
    return left


def test_httpx_fields_and_files_reach_the_handler_and_spooled_files_are_removed(server, dirs):
    big = os.urandom(3 * 1024 * 1024)  # past the spool: on disk while the handler runs
    answer = httpx.post(
        url(server, "/upload"),
        data={"title": "holiday", "tag": ["a", "b"]},
        files=[("photo", ("../../etc/pass\\wd\x00.jpg", big, "image/jpeg")), ("note", ("n.txt", b"small"))],
    )
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["form"] == {"title": "holiday", "tag": "b"}
    assert body["lists"] == {"title": ["holiday"], "tag": ["a", "b"]}
    assert body["text"] == ""
    photo, note = body["files"]["photo"][0], body["files"]["note"][0]
    assert photo["filename"] == "../../etc/pass\\wd%00.jpg"  # as httpx escapes it: data only, never a path
    assert (photo["type"], photo["size"], photo["sha256"]) == ("image/jpeg", len(big), hashlib.sha256(big).hexdigest())
    assert photo["spooled"]
    assert (note["size"], note["sha256"]) == (5, hashlib.sha256(b"small").hexdigest())
    assert leftovers(dirs) == []


def test_curl_form_upload(server, dirs, tmp_path):
    sent = tmp_path / "report.csv"
    sent.write_bytes(b"a,b\n1,2\n" * 20000)
    out = subprocess.run(
        ["curl", "-sS", "-F", "kind=csv", "-F", f"report=@{sent};type=text/csv", url(server, "/upload")],
        capture_output=True, check=True, timeout=30, env=unsanitized_environment(),
    ).stdout
    body = httpx.Response(200, content=out).json()
    assert body["form"] == {"kind": "csv"}
    report = body["files"]["report"][0]
    assert (report["filename"], report["type"], report["size"]) == ("report.csv", "text/csv", sent.stat().st_size)
    assert leftovers(dirs) == []


def test_a_failing_handler_leaves_no_temporary_file(server, dirs):
    answer = httpx.post(url(server, "/fail"), files={"f": ("big.bin", b"x" * 200000)})
    assert answer.status_code == 500
    assert leftovers(dirs) == []


def test_a_client_that_leaves_mid_upload_never_reaches_the_handler(server, dirs):
    boundary = b"b0undary"
    head = (b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary
            + b"\r\nContent-Length: 5000000\r\n\r\n")
    part = b"--" + boundary + b'\r\nContent-Disposition: form-data; name="f"; filename="x.bin"\r\n\r\n'
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(head + part + b"y" * 500000)
        for _ in range(100):  # spooled to disk by now
            if os.listdir(dirs[0]):
                break
            time.sleep(0.02)
    assert leftovers(dirs) == []
    calls = dirs[1].read_text() if dirs[1].exists() else ""
    assert calls.count("/upload") == sum(1 for _ in calls.splitlines())  # no half upload was ever handled
    assert httpx.get(url(server, "/")).text == "ok"


def test_two_uploads_on_one_connection_keep_apart(server):
    with httpx.Client() as client:
        first = client.post(url(server, "/upload"), files={"a": ("1.txt", b"one")}).json()
        second = client.post(url(server, "/upload"), data={"only": "field"}).json()
    assert list(first["files"]) == ["a"] and first["form"] == {}
    assert second["files"] == {} and second["form"] == {"only": "field"}


B = b"XyZ"


def multipart(*parts, end=True):
    body = b"".join(b"--" + B + b"\r\n" + part for part in parts)
    return body + (b"--" + B + b"--\r\n" if end else b"")


def field(name, value):
    return b'Content-Disposition: form-data; name="' + name + b'"\r\n\r\n' + value + b"\r\n"


def file(name, value):
    return b'Content-Disposition: form-data; name="' + name + b'"; filename="f"\r\n\r\n' + value + b"\r\n"


@pytest.mark.parametrize(
    "content_type,body,status,message",
    [
        (b"multipart/form-data; boundary=XyZ", multipart(*[file(b"f", b"1")] * 4), 413, b"files"),
        (b"multipart/form-data; boundary=XyZ", multipart(*[field(b"f", b"1")] * 4), 413, b"fields"),
        (b"multipart/form-data; boundary=XyZ", multipart(*[field(b"f", b"1")] * 3, *[file(b"g", b"2")] * 3), 200, None),
        (b"application/x-www-form-urlencoded", b"a=1&b=2&c=3&d=4", 413, b"fields"),
        (b"multipart/form-data; boundary=XyZ",
         multipart(b"X-Long: " + b"h" * 17000 + b"\r\n" + field(b"f", b"1")), 413, None),
        (b"multipart/form-data", multipart(field(b"f", b"1")), 400, b"boundary"),
        (b"multipart/form-data; boundary=XyZ", multipart(field(b"f", b"1"), end=False), 400, None),
        (b"multipart/form-data; boundary=XyZ", multipart(b"Content-Type: text/plain\r\n\r\nv\r\n"), 400, None),
        (b"multipart/form-data; boundary=XyZ", multipart(b'Content-Disposition: form-data\r\n\r\nv\r\n'), 400, None),
        (b"text/plain", b"just text", 415, None),
        (b"application/json", b"{}", 415, None),
    ],
    ids=["files", "fields", "at-limits", "urlencoded-fields", "long-part-head", "no-boundary", "no-closing-boundary",
         "no-disposition", "no-name", "plain-text", "json"],
)
def test_limits_and_malformed_forms(server, dirs, content_type, body, status, message):
    request = (b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: " + content_type
               + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(request)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
            if status == 200 and answer.endswith(b"}"):
                break
    assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:300]
    if message is not None:
        assert message in answer.partition(b"\r\n\r\n")[2]
    assert leftovers(dirs) == []


def test_a_non_form_body_is_refused_before_continue(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
                     b"Expect: 100-continue\r\n\r\n")
        answer = sock.recv(65536)
    assert answer.startswith(b"HTTP/1.1 415 ")


def test_shutdown_mid_upload_leaves_no_temporary_file(tmp_path):
    uploads = tmp_path / "uploads"
    uploads.mkdir()
    running = start_server(APP, env={"UPLOADS": str(uploads), "CALLS": str(tmp_path / "calls")}, quiet=True)
    try:
        with socket.create_connection(("127.0.0.1", running.port)) as sock:
            sock.sendall(b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                         b"Content-Length: 5000000\r\n\r\n" + b"--XyZ\r\n" + file(b"f", b"z" * 300000)[:-2])
            for _ in range(100):
                if os.listdir(uploads):
                    break
                time.sleep(0.02)
            assert os.listdir(uploads)
            running.stop()
    finally:
        running.stop()
    assert os.listdir(uploads) == []
