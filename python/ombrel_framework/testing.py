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

import base64
import codecs
import contextlib
import json as _json
import os
import socket
import struct
from types import TracebackType
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any, Optional
from urllib.parse import urlencode

from ombrel_framework._ombrel import App
from ombrel_framework._ombrel import _decompress  # type: ignore[attr-defined]
from ombrel_framework.form_encoding import FilesInput, encode_multipart

__all__ = ["Headers", "Response", "StreamResponse", "TestClient", "WebSocketTestSession"]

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

    @contextlib.contextmanager
    def websocket_connect(
        self, path: str, subprotocols: Sequence[str] | None = None, headers: HeaderInput | None = None
    ) -> Iterator["WebSocketTestSession"]:
        """Opens a WebSocket to the App's route for `path`, run by the same
        session code as a server's, over a loopback connection of this
        process. A refused handshake raises WebSocketDisconnect (its
        `status_code` says how it was refused)."""
        ours, theirs = _loopback_pair()
        try:
            self.app._serve_socket(theirs.detach())  # type: ignore[attr-defined]
            fields = [
                ("upgrade", "websocket"),
                ("connection", "Upgrade"),
                ("sec-websocket-key", base64.b64encode(os.urandom(16)).decode()),
                ("sec-websocket-version", "13"),
            ]
            if subprotocols:
                fields.append(("sec-websocket-protocol", ", ".join(subprotocols)))
            _, target, request_fields, _ = self.build_request("GET", path, headers=[*fields, *_header_pairs(headers)])
            session = WebSocketTestSession(ours, target, request_fields)
        except BaseException:
            ours.close()
            raise
        try:
            yield session
        finally:
            session.close()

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



def _loopback_pair() -> tuple[socket.socket, socket.socket]:
    """Two ends of one TCP connection on the loopback interface."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        ours = socket.create_connection(listener.getsockname())
        theirs, _ = listener.accept()
    return ours, theirs


class WebSocketTestSession:
    """The client's side of a WebSocket opened by `websocket_connect`; its
    calls block until the App's handler answered."""

    def __init__(self, sock: socket.socket, target: str, fields: Sequence[tuple[str, str]]) -> None:
        self._sock = sock
        self._buffer = b""
        self._closed = False
        head = f"GET {target} HTTP/1.1\r\n" + "".join(f"{name}: {value}\r\n" for name, value in fields) + "\r\n"
        sock.sendall(head.encode("latin-1"))
        while b"\r\n\r\n" not in self._buffer:
            self._fill()
        answer, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
        status_line, *lines = answer.decode("latin-1").split("\r\n")
        status = int(status_line.split(" ", 2)[1])
        answered = [line.partition(":") for line in lines if ":" in line]
        self.headers = Headers([(name.strip(), value.strip()) for name, _, value in answered])
        if status != 101:
            from ombrel_framework.websockets import WebSocketDisconnect

            self._closed = True
            refused = WebSocketDisconnect(1006, f"the handshake was answered {status}")
            refused.status_code = status  # type: ignore[attr-defined]
            raise refused
        self.accepted_subprotocol = self.headers.get("sec-websocket-protocol")

    # --- sending ---------------------------------------------------------------------

    def send_text(self, data: str) -> None:
        self._send_frame(0x1, data.encode())

    def send_bytes(self, data: bytes) -> None:
        self._send_frame(0x2, bytes(data))

    def send_json(self, data: Any) -> None:
        self.send_text(_json.dumps(data))

    def close(self, code: int = 1000, reason: str = "") -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._send_frame(0x8, struct.pack("!H", code) + reason.encode())
            # The close handshake: the App's answer (or the end of the
            # connection) before the socket goes.
            self._sock.settimeout(5)
            while True:
                _, opcode, _ = self._read_frame()
                if opcode == 0x8:
                    break
        except Exception:  # a dropped connection, or no answer in time
            pass
        finally:
            self._sock.close()

    # --- receiving -------------------------------------------------------------------

    def receive(self) -> str | bytes:
        """The next message; WebSocketDisconnect when the App closed."""
        from ombrel_framework.websockets import WebSocketDisconnect

        parts: list[bytes] = []
        kind = 0
        while True:
            fin, opcode, payload = self._read_frame()
            if opcode == 0x9:
                self._send_frame(0xA, payload)
            elif opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                self.close(code)
                raise WebSocketDisconnect(code, payload[2:].decode(errors="replace"))
            elif opcode in (0x0, 0x1, 0x2):
                kind = kind or opcode
                parts.append(payload)
                if fin:
                    data = b"".join(parts)
                    return data.decode() if kind == 0x1 else data

    def receive_text(self) -> str:
        message = self.receive()
        if not isinstance(message, str):
            raise TypeError("expected a text message, got a binary one")
        return message

    def receive_bytes(self) -> bytes:
        message = self.receive()
        if not isinstance(message, bytes):
            raise TypeError("expected a binary message, got a text one")
        return message

    def receive_json(self) -> Any:
        return _json.loads(self.receive())

    def __enter__(self) -> "WebSocketTestSession":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # --- frames ----------------------------------------------------------------------

    def _send_frame(self, opcode: int, payload: bytes) -> None:
        size = len(payload)
        if size < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        mask = os.urandom(4)
        # Masking by whole integers: a Python loop per byte would be slow for large payloads.
        padded = payload + b"\0" * (-size % 4)
        key = int.from_bytes(mask * (len(padded) // 4), "little") if padded else 0
        masked = (int.from_bytes(padded, "little") ^ key).to_bytes(len(padded), "little")[:size]
        self._sock.sendall(head + mask + masked)

    def _fill(self) -> None:
        data = self._sock.recv(65536)
        if not data:
            from ombrel_framework.websockets import WebSocketDisconnect

            raise WebSocketDisconnect(1006, "the connection dropped")
        self._buffer += data

    def _take(self, n: int) -> bytes:
        while len(self._buffer) < n:
            self._fill()
        taken, self._buffer = self._buffer[:n], self._buffer[n:]
        return taken

    def _read_frame(self) -> tuple[bool, int, bytes]:
        first, second = self._take(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack("!H", self._take(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", self._take(8))[0]
        return bool(first & 0x80), first & 0x0F, self._take(size)
