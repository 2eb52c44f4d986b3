"""An in-process client for testing an App: requests go through the App's
real route table and handlers and come back exactly as a server would
answer them (status, headers, body), with no socket and no server running.

    from ombrel_framework.testing import TestClient

    client = TestClient(app)
    response = client.get("/items", params={"page": "2"})
    assert response.status_code == 200
    assert response.json() == {...}

``with TestClient(app) as client:`` runs the App's startup (its lifespans
and `on_startup` hooks) on entry and its shutdown on exit, as `listen`
does; requests outside such a block see no lifespan state. The client
keeps the cookies the App sets (`client.cookies`) and sends them back, as a
browser on one site would (paths and domains are not told apart).
"""

from __future__ import annotations

import codecs
import contextlib
import json as _json
from types import TracebackType
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Optional
from urllib.parse import urlencode

from ombrel_framework._ombrel import App
from ombrel_framework._ombrel import _decompress  # type: ignore[attr-defined]
from ombrel_framework.form_encoding import FilesInput, encode_multipart

__all__ = ["Headers", "Response", "StreamResponse", "TestClient"]

HeaderInput = Mapping[str, str] | Sequence[tuple[str, str]]
ParamInput = Mapping[str, Any] | Sequence[tuple[str, Any]]


# A body given as it is: text (sent as UTF-8), bytes, or an iterable of
# bytes pieces (a streamed upload, sent here as their concatenation).
ContentInput = bytes | bytearray | memoryview | str | Iterable[bytes]


def _content_bytes(content: ContentInput) -> bytes:
    if isinstance(content, str):
        return content.encode()
    if isinstance(content, (bytes, bytearray, memoryview)):
        return bytes(content)
    pieces = []
    for piece in content:
        if not isinstance(piece, (bytes, bytearray, memoryview)):
            raise TypeError(f"content pieces must be bytes, not {type(piece).__name__}")
        pieces.append(bytes(piece))
    return b"".join(pieces)

class Headers(Mapping[str, str]):
    """Response header fields in order: names match in any letter case, and
    a repeated field keeps every value (`get_list`; indexing joins them with
    ", ")."""

    def __init__(self, fields: Sequence[tuple[str, str]]) -> None:
        self._fields = [(name.lower(), value) for name, value in fields]

    def __getitem__(self, name: str) -> str:
        values = self.get_list(name)
        if not values:
            raise KeyError(name)
        return ", ".join(values)

    def __iter__(self) -> Iterator[str]:
        return iter(dict.fromkeys(name for name, _ in self._fields))

    def __len__(self) -> int:
        return len(dict.fromkeys(name for name, _ in self._fields))

    def get_list(self, name: str) -> list[str]:
        """Every value of the field, in order."""
        wanted = name.lower()
        return [value for field, value in self._fields if field == wanted]

    def multi_items(self) -> list[tuple[str, str]]:
        """Every (lower-case name, value) pair in order, repeats kept."""
        return list(self._fields)

    def __repr__(self) -> str:
        return f"Headers({self._fields!r})"


class Response:
    """What the App answered. `raw_content` is the body as the server wrote
    it; `content` is that body with its Content-Encoding (gzip, br, zstd)
    undone, as an HTTP client gives it."""

    def __init__(self, status_code: int, headers: Headers, content: bytes) -> None:
        self.status_code = status_code
        self.headers = headers
        self.raw_content = content
        self.content = _decoded(headers, content)

    @property
    def text(self) -> str:
        """The body as UTF-8 text, invalid bytes replaced."""
        return self.content.decode("utf-8", errors="replace")

    def json(self) -> Any:
        return _json.loads(self.content)

    def __repr__(self) -> str:
        return f"<Response [{self.status_code}]>"


def _decoded(headers: Headers, body: bytes) -> bytes:
    # Codings are listed in the order they were applied: undone last first.
    codings = [item.strip().lower() for value in headers.get_list("content-encoding") for item in value.split(",")]
    for coding in reversed([item for item in codings if item and item != "identity"]):
        body = _decompress(coding, body)
    return body


def _header_pairs(headers: HeaderInput | None) -> list[tuple[str, str]]:
    if headers is None:
        return []
    if isinstance(headers, Mapping):
        return [(str(name), str(value)) for name, value in headers.items()]
    return [(str(name), str(value)) for name, value in headers]


def _target(path: str, params: ParamInput | None) -> str:
    if not path.startswith("/"):
        raise ValueError(f"the path must start with '/': {path!r}")
    if not params:
        return path
    query = urlencode(list(params.items()) if isinstance(params, Mapping) else list(params), doseq=True)
    return f"{path}{'&' if '?' in path else '?'}{query}"


class TestClient:
    """Sends requests to `app` in-process; the App's settings (and the
    package's `settings` file) apply as they would to `app.listen`.

    Like `ombrel run`, it mounts the registered class-based routes on an App
    that has not mounted them. With `raise_server_exceptions` (the default), a
    handler's exception is raised in the test instead of answered with 500."""

    __test__ = False  # not a pytest test class despite its name

    def __init__(
        self, app: App, headers: HeaderInput | None = None, *, raise_server_exceptions: bool = True
    ) -> None:
        if not isinstance(app, App):
            raise TypeError(f"TestClient needs an App, got {type(app).__name__}")
        self.app = app
        self.headers = _header_pairs(headers)
        self.raise_server_exceptions = raise_server_exceptions
        app._mount_registered()
        self.cookies: dict[str, str] = {}
        self._run: Any = None

    def __enter__(self) -> "TestClient":
        hooks = self.app._lifecycle_hooks()  # type: ignore[attr-defined]
        if hooks.direct is not None:
            raise RuntimeError("this App's startup already ran for another TestClient block")
        self._run = hooks.start(self.app)
        hooks.direct = self._run
        return self

    def __exit__(
        self, kind: Optional[type], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        run, self._run = self._run, None
        self.app._lifecycle_hooks().direct = None  # type: ignore[attr-defined]
        run.stop()

    def _keep_cookies(self, headers: Headers) -> None:
        for field in headers.get_list("set-cookie"):
            pair, _, attributes = field.partition(";")
            name, equals, value = pair.partition("=")
            name = name.strip()
            if not equals or not name:
                continue
            if _expires_now(attributes):
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value.strip()

    def request(
        self,
        method: str,
        path: str,
        *,
        params: ParamInput | None = None,
        json: Any = None,
        data: Mapping[str, Any] | None = None,
        content: ContentInput | None = None,
        files: FilesInput | None = None,
        headers: HeaderInput | None = None,
    ) -> Response:
        """Sends one request; at most one of `json`, `data` (a form) and
        `content`, except that `files` goes with `data`: then both are sent as
        multipart/form-data (see `form_encoding.encode_multipart` for the
        forms a file may take, as in httpx); `data` alone is urlencoded, a
        list value sending the name once per item."""
        status, fields, body = self.app.handle_direct(
            *self.build_request(
                method, path, params=params, json=json, data=data, content=content, files=files, headers=headers
            ),
            raise_exceptions=self.raise_server_exceptions,
        )
        response = Response(status, Headers(fields), body)
        self._keep_cookies(response.headers)
        return response

    @contextlib.contextmanager
    def stream(
        self,
        method: str,
        path: str,
        *,
        params: ParamInput | None = None,
        json: Any = None,
        data: Mapping[str, Any] | None = None,
        content: ContentInput | None = None,
        files: FilesInput | None = None,
        headers: HeaderInput | None = None,
    ) -> Iterator[StreamResponse]:
        """Sends one request and gives the answer with its body still to read,
        like httpx's `client.stream`; leaving the block closes a producer that
        has not ended. (`get` and the others read a streamed body whole: one
        that never ends never returns.)"""
        status, fields, body, pull = self.app.open_direct(
            *self.build_request(
                method, path, params=params, json=json, data=data, content=content, files=files, headers=headers
            ),
            raise_exceptions=self.raise_server_exceptions,
        )
        response = StreamResponse(status, Headers(fields), body, pull)
        self._keep_cookies(response.headers)
        try:
            yield response
        finally:
            response.close()

    def build_request(
        self,
        method: str,
        path: str,
        *,
        params: ParamInput | None = None,
        json: Any = None,
        data: Mapping[str, Any] | None = None,
        content: ContentInput | None = None,
        files: FilesInput | None = None,
        headers: HeaderInput | None = None,
    ) -> tuple[str, str, list[tuple[str, str]], bytes]:
        """(method, target, header fields, body) as `request` sends them, the
        fields those a client would write on the wire."""
        if sum(given is not None for given in (json, data if files is None else None, content, files)) > 1:
            raise ValueError("pass at most one of json, data and content (files goes with data)")
        fields = [("host", "testserver"), *self.headers]
        if self.cookies:
            fields.append(("cookie", "; ".join(f"{name}={value}" for name, value in self.cookies.items())))
        body = b""
        if json is not None:
            body = _json.dumps(json).encode()
            fields.append(("content-type", "application/json"))
        elif files is not None:
            body, content_type = encode_multipart(data, files)
            fields.append(("content-type", content_type))
        elif data is not None:
            body = urlencode(list(data.items()), doseq=True).encode()
            fields.append(("content-type", "application/x-www-form-urlencoded"))
        elif content is not None:
            body = _content_bytes(content)
        given = _header_pairs(headers)
        given_names = {name.lower() for name, _ in given}
        fields = [(name, value) for name, value in fields if name.lower() not in given_names] + given
        if "content-length" not in given_names and (body or method.upper() in ("POST", "PUT", "PATCH")):
            fields.append(("content-length", str(len(body))))
        return method.upper(), _target(path, params), fields, body

    def get(self, path: str, **kwargs: Any) -> Response:
        return self.request("GET", path, **kwargs)

    def post(self, path: str, **kwargs: Any) -> Response:
        return self.request("POST", path, **kwargs)

    def put(self, path: str, **kwargs: Any) -> Response:
        return self.request("PUT", path, **kwargs)

    def patch(self, path: str, **kwargs: Any) -> Response:
        return self.request("PATCH", path, **kwargs)

    def delete(self, path: str, **kwargs: Any) -> Response:
        return self.request("DELETE", path, **kwargs)

    def head(self, path: str, **kwargs: Any) -> Response:
        return self.request("HEAD", path, **kwargs)

    def options(self, path: str, **kwargs: Any) -> Response:
        return self.request("OPTIONS", path, **kwargs)


def _expires_now(attributes: str) -> bool:
    """Whether a set-cookie field's attributes end the cookie at once."""
    import email.utils
    import time

    for attribute in attributes.split(";"):
        key, _, value = attribute.partition("=")
        key = key.strip().lower()
        if key == "max-age":
            try:
                return int(value.strip()) <= 0
            except ValueError:
                continue
        if key == "expires":
            try:
                moment = email.utils.parsedate_to_datetime(value.strip())
            except (TypeError, ValueError):
                continue
            if moment.timestamp() <= time.time():
                return True
    return False


class StreamResponse:
    """What the App answered, its body still to read: `iter_bytes()`,
    `iter_text()`, `iter_lines()` or `read()` pull it piece by piece as the
    producer makes them (a streamed body) or at once (any other). Pieces
    come as the server wrote them: a compressed body stays compressed."""

    def __init__(
        self, status_code: int, headers: Headers, content: bytes, pull: Callable[..., bytes | None] | None
    ) -> None:
        self.status_code = status_code
        self.headers = headers
        self._content = content
        self._pull = pull

    def iter_bytes(self) -> Iterator[bytes]:
        """The body's pieces as the producer hands them over. A producer that
        fails after the head raises RuntimeError here."""
        if self._pull is None:
            if self._content:
                yield self._content
            self._content = b""
            return
        while (piece := self._pull()) is not None:
            yield piece

    def iter_text(self) -> Iterator[str]:
        """The pieces decoded as UTF-8 (a character split between pieces stays whole)."""
        decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        for piece in self.iter_bytes():
            text = decoder.decode(piece)
            if text:
                yield text
        tail = decoder.decode(b"", final=True)
        if tail:
            yield tail

    def iter_lines(self) -> Iterator[str]:
        """The body's lines, without their line ends, as they complete."""
        pending = ""
        for text in self.iter_text():
            lines = (pending + text).splitlines(keepends=True)
            pending = lines.pop() if lines and not lines[-1].endswith(("\n", "\r")) else ""
            for line in lines:
                yield line.rstrip("\r\n")
        if pending:
            yield pending

    def read(self) -> bytes:
        """The rest of the body."""
        return b"".join(self.iter_bytes())

    def close(self) -> None:
        """Closes the producer if it has not ended (its cleanup runs)."""
        if self._pull is not None:
            self._pull(close=True)

    def __repr__(self) -> str:
        return f"<StreamResponse [{self.status_code}]>"
