"""Form bodies as a route receives them: the TestClient's encoding read back
by the native form reader, and the UploadFile a handler gets."""

import io
import os

import httpx
import pytest

from ombrel_framework import _ombrel
from ombrel_framework.forms import parse_form_lists
from ombrel_framework.http import HTTPException
from ombrel_framework.testing import TestClient
from ombrel_framework.uploads import UploadFile

CLIENT = TestClient(_ombrel.App())


def read_back(spool_bytes=1 << 20, **request):
    _, _, fields, body = CLIENT.build_request("POST", "/form", **request)
    return _ombrel._read_form(dict(fields)["content-type"], body, spool_bytes)


def test_fields_and_files_round_trip(tmp_path):
    on_disk = tmp_path / "notes.md"
    on_disk.write_bytes(b"# notes\n")
    with open(on_disk, "rb") as opened:
        form, form_lists, files = read_back(
            data={"tag": ["a", "b"], "title": 'say "hi"\r\n'},
            files=[
                ("doc", ("a.txt", b"hello", "text/x-custom")),
                ("doc", ("b.bin", io.BytesIO(b"\x00\xff"))),
                ("raw", b"bytes alone"),
                ("opened", opened),
                ("quoted", ('we"ird\\name.txt', "text")),
            ],
        )
    assert form == {"tag": "b", "title": 'say "hi"\r\n'}
    assert form_lists == {"tag": ["a", "b"], "title": ['say "hi"\r\n']}
    seen = {name: [(f.filename, f.content_type, f.size, f.read()) for f in group] for name, group in files.items()}
    assert seen == {
        "doc": [("a.txt", "text/x-custom", 5, b"hello"), ("b.bin", "application/octet-stream", 2, b"\x00\xff")],
        "raw": [("upload", "application/octet-stream", 11, b"bytes alone")],
        "opened": [("notes.md", "text/markdown", 8, b"# notes\n")],
        # Browsers write a quote as %22 and servers keep it as sent.
        "quoted": [("we%22ird\\name.txt", "text/plain", 4, b"text")],
    }
    assert files["doc"][0].headers == {
        "content-disposition": 'form-data; name="doc"; filename="a.txt"',
        "content-type": "text/x-custom",
    }


def test_httpx_multipart_bodies_read_as_sent():
    request = httpx.Request(
        "POST", "http://testserver/form", data={"a": ["1", "2"]}, files=[("f", ("x.csv", b"1,2\r\n", "text/csv"))]
    )
    form, form_lists, files = _ombrel._read_form(request.headers["content-type"], request.read())
    assert (form, form_lists) == ({"a": "2"}, {"a": ["1", "2"]})
    assert [(f.filename, f.content_type, f.read()) for f in files["f"]] == [("x.csv", "text/csv", b"1,2\r\n")]


def test_data_alone_is_urlencoded_as_parse_form_lists_reads_it():
    _, _, fields, body = CLIENT.build_request("POST", "/form", data={"q": ["a b", "é&="], "e": ""})
    assert dict(fields)["content-type"] == "application/x-www-form-urlencoded"
    _, native_lists, files = _ombrel._read_form("application/x-www-form-urlencoded", body)
    assert native_lists == parse_form_lists(body) == {"q": ["a b", "é&="], "e": [""]}
    assert files == {}


@pytest.mark.parametrize(
    "body",
    [b"a=1&a=2&&b&=v&k=", b"x=%C3%A9+%2B&a=%E2%82&b=%zz%4&a;b=c", b"n=%C3\xa9&m=%C3\xc3\xa9&\xff=\xfe", b""],
)
def test_native_urlencoded_reading_matches_parse_form_lists(body):
    assert _ombrel._read_form("application/x-www-form-urlencoded", body)[1] == parse_form_lists(body)


def test_a_spilled_file_stays_readable_after_its_disk_file_is_gone(tmp_path):
    content = os.urandom(4096)
    _, _, fields, body = CLIENT.build_request("POST", "/form", files={"f": ("big.bin", content)})
    _, _, files = _ombrel._read_form(dict(fields)["content-type"], body, 1000, str(tmp_path))
    upload = files["f"][0]
    assert not isinstance(upload.file, io.BytesIO)
    assert list(tmp_path.iterdir()) == []  # the form was dropped when the call returned
    assert upload.read(10) == content[:10]
    assert upload.seek(0) == 0
    assert upload.read() == content
    assert upload.save(tmp_path / "copy") == len(content)
    assert (tmp_path / "copy").read_bytes() == content
    assert upload.read() == b""  # save kept the position
    upload.close()
    assert upload.file.closed


def test_upload_file_api(tmp_path):
    upload = UploadFile(io.BytesIO(b"abcdef"), filename="../x.txt", content_type="text/plain", size=6)
    assert repr(upload) == "UploadFile(filename='../x.txt', content_type='text/plain', size=6)"
    assert upload.read(2) == b"ab"
    assert upload.seek(-1, os.SEEK_END) == 5
    assert upload.save(str(tmp_path / "saved")) == 6
    assert upload.read() == b"f"
    with upload:
        pass
    assert upload.file.closed


@pytest.mark.parametrize(
    ("content_type", "body", "status", "message"),
    [
        ("application/json", b"{}", 415, "expected a form body"),
        ("multipart/form-data", b"", 400, "multipart Content-Type has no boundary"),
        ("multipart/form-data; boundary=b", b"--b\r\n", 400, "multipart body ended before its closing boundary"),
        ("multipart/form-data; boundary=b", b"--b\r\nContent-Type: x\r\n\r\n\r\n--b--", 400, "no Content-Disposition"),
    ],
)
def test_form_errors_raise_http_exceptions(content_type, body, status, message):
    with pytest.raises(HTTPException) as raised:
        _ombrel._read_form(content_type, body)
    assert raised.value.status == status
    assert message in str(raised.value.detail)


def test_files_go_with_data_but_not_with_json():
    with pytest.raises(ValueError, match="at most one of json, data and content"):
        CLIENT.build_request("POST", "/form", json={}, files={"f": b"x"})


# --- typed routes and class-based routes ------------------------------------------


def test_typed_parameters_bind_from_the_form_and_its_files():
    from typing import Annotated, Optional

    from ombrel_framework import App, Form, UploadFile

    app = App()

    @app.post("/profile")
    def profile(
        name: Annotated[str, Form()],
        age: Annotated[int, Form()],
        avatar: UploadFile,
        extra: list[UploadFile] = [],
        note: Optional[UploadFile] = None,
    ):
        return {"name": name, "age": age, "avatar": [avatar.filename, avatar.read().decode()],
                "extra": [f.filename for f in extra], "note": note is None}

    client = TestClient(app)
    sent = client.post("/profile", data={"name": "Ann", "age": "31"},
                       files=[("avatar", ("a.png", b"PNG")), ("extra", ("1", b"")), ("extra", ("2", b""))])
    assert sent.json() == {"name": "Ann", "age": 31, "avatar": ["a.png", "PNG"], "extra": ["1", "2"], "note": True}
    refused = client.post("/profile", data={"name": "Ann", "age": "x"})
    assert refused.status_code == 422
    assert [e["loc"] for e in refused.json()["detail"]] == [["body", "age"], ["body", "avatar"]]
    body = app.openapi()["paths"]["/profile"]["post"]["requestBody"]
    schema = body["content"]["multipart/form-data"]["schema"]
    assert schema["properties"]["extra"] == {"type": "array", "items": {"type": "string", "format": "binary"}}
    assert schema["required"] == ["name", "age", "avatar"]


def test_a_typed_route_reads_its_body_as_json_or_as_a_form_not_both():
    from typing import Annotated

    from ombrel_framework import App, Body, Form

    with pytest.raises(TypeError, match="JSON or as a form"):

        @App().post("/mixed")
        def mixed(a: Annotated[str, Form()], b: Annotated[int, Body(embed=True)]):
            return a


def test_class_based_routes_take_uploads_through_their_decorator():
    from ombrel_framework import App
    from ombrel_framework.api import api, post

    @api("/docs")
    class DocsModule:
        def __init__(self, request):
            self.request = request

        @post("upload", uploads=True)
        def upload(self):
            files = self.request["files"]
            return {"files": {k: [f.filename for f in v] for k, v in files.items()}, "form": self.request["form"]}

    app = App()
    app.mount_routes()
    _ombrel.clear_routes()  # the mounted routes stay; the registry is left as other tests expect it
    client = TestClient(app)
    assert client.post("/docs/upload", data={"a": "b"}, files={"f": ("x.txt", b"x")}).json() == {
        "files": {"f": ["x.txt"]}, "form": {"a": "b"}}
    assert client.post("/docs/upload", content=b"x", headers={"content-type": "text/plain"}).status_code == 415
