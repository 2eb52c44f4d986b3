"""Responses with their own status and headers, from any handler.

    from ombrel_framework.responses import JSONResponse, RedirectResponse

    def create(request):
        return JSONResponse({"id": 7}, status=201, headers={"Location": "/items/7"})

A response is a dict of the form every handler may return ("body" as raw
bytes, "status", "headers"), so plain `App.route` handlers, class-based
methods and typed routes all send it as it is.

`StreamingResponse` sends its body as its content produces it: the server
takes the next piece only once the previous one went to the socket, so a
slow client slows the producer down instead of filling memory, and a client
that leaves closes the producer (its ``finally:`` blocks run).
"""

from __future__ import annotations

import os
from collections.abc import AsyncIterable, Iterable, MutableMapping
from typing import Any, Dict, List, Mapping, Optional, Union

# A header's value: one str, or a list of them sent as one line each (several
# set-cookie fields, for instance).
HeaderValue = Union[str, List[str]]

__all__ = [
    "FileResponse",
    "HTMLResponse",
    "JSONResponse",
    "PlainTextResponse",
    "RedirectResponse",
    "Response",
    "StreamingResponse",
]


class Response(Dict[str, Any]):
    """`content` (bytes, or str sent as UTF-8) with `status` and `headers`;
    `media_type` becomes the content type unless `headers` names one."""

    media_type: Optional[str] = None
    charset = "utf-8"

    def __init__(
        self,
        content: Any = b"",
        status: int = 200,
        headers: Optional[Mapping[str, HeaderValue]] = None,
        media_type: Optional[str] = None,
    ) -> None:
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 999:
            raise ValueError(f"status must be an int from 100 to 999, got {status!r}")
        fields = dict(headers or {})
        for name, value in fields.items():
            if not isinstance(name, str) or not _is_header_value(value):
                raise TypeError("headers must map str to str or to a list of str")
            if isinstance(value, list):
                fields[name] = list(value)  # the caller's list stays theirs
        media_type = media_type if media_type is not None else self.media_type
        if media_type is not None and not any(name.lower() == "content-type" for name in fields):
            if media_type.startswith("text/") and "charset=" not in media_type:
                media_type += f"; charset={self.charset}"
            fields["content-type"] = media_type
        super().__init__(body=self.render(content), status=status, headers=fields)

    def render(self, content: Any) -> bytes:
        if content is None:
            return b""
        if isinstance(content, (bytes, bytearray, memoryview)):
            return bytes(content)
        if isinstance(content, str):
            return content.encode(self.charset)
        raise TypeError(f"{type(self).__name__} content must be bytes or str, not {type(content).__name__}")

    @property
    def body(self) -> bytes:
        return self["body"]  # type: ignore[no-any-return]

    @property
    def status_code(self) -> int:
        return self["status"]  # type: ignore[no-any-return]

    @property
    def headers(self) -> Dict[str, HeaderValue]:
        return self["headers"]  # type: ignore[no-any-return]


def _is_header_value(value: Any) -> bool:
    return isinstance(value, str) or (isinstance(value, list) and all(isinstance(item, str) for item in value))


class JSONResponse(Response):
    """`content` as compact JSON (dataclasses, models, dates, UUIDs and
    Decimals included)."""

    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        from ombrel_framework.encoding import to_json_bytes

        return to_json_bytes(content)


class HTMLResponse(Response):
    media_type = "text/html"


class PlainTextResponse(Response):
    media_type = "text/plain"


class RedirectResponse(Response):
    """An empty response sending the client to `url`."""

    def __init__(self, url: str, status: int = 307, headers: Optional[Mapping[str, HeaderValue]] = None) -> None:
        fields = dict(headers or {})
        fields["location"] = url
        super().__init__(b"", status=status, headers=fields)


Content = Union[Iterable[Union[str, bytes]], AsyncIterable[Union[str, bytes]]]


class StreamingResponse:
    """A response whose body comes from `content`: an iterable or generator
    of str (sent as UTF-8) and bytes, or an async iterable / async generator
    of them.

    On HTTP/1.1 the body is sent with chunked coding, to HTTP/1.0 clients
    until the connection closes; a ``content-length`` header set here is
    honoured instead (a producer that yields more or fewer bytes ends the
    connection). A HEAD request gets the head only: the producer is closed
    without being started.

    A sync producer runs on a server worker like a sync handler, one piece
    at a time; one that blocks inside ``next()`` is closed only once that
    call returns. An async producer runs on the background event loop.
    """

    __slots__ = ("content", "status", "headers", "media_type")

    def __init__(
        self,
        content: Content,
        status: int = 200,
        headers: Optional[MutableMapping[str, HeaderValue]] = None,
        media_type: Optional[str] = None,
    ) -> None:
        if isinstance(content, (str, bytes, bytearray)) or not (
            hasattr(content, "__aiter__") or hasattr(content, "__iter__")
        ):
            raise TypeError(
                "content must be an iterable or async iterable of str or bytes, "
                f"not {type(content).__name__}"
            )
        if isinstance(status, bool) or not isinstance(status, int):
            raise TypeError(f"status must be an int, not {type(status).__name__}")
        self.content = content
        self.status = status
        # Later middleware adds headers here (cookies, CORS): a plain dict.
        self.headers: dict[str, HeaderValue] = dict(headers) if headers else {}
        self.media_type = media_type


class FileResponse(StreamingResponse):
    """The file at `path` (str or os.PathLike), read and sent by the server
    in pieces, never whole in memory. Its ETag (from size and modification
    time) and Last-Modified go with it, and the request's If-None-Match,
    If-Modified-Since, Range and If-Range are honoured as for a static mount
    (304, 206, 416). `filename` offers it as a download under that name;
    `media_type` defaults to the type its name's extension says. A file that
    cannot be opened answers 404 (500 when it exists but cannot be read),
    with a log line."""

    __slots__ = ("path", "filename")

    def __init__(
        self,
        path: Union[str, "os.PathLike[str]"],
        *,
        filename: Optional[str] = None,
        media_type: Optional[str] = None,
        headers: Optional[MutableMapping[str, HeaderValue]] = None,
    ) -> None:
        fields: dict[str, HeaderValue] = dict(headers) if headers else {}
        if filename is not None:
            from ombrel_framework._ombrel import header

            fields.update(header.attachment(filename))
        if media_type is not None and media_type.startswith("text/") and "charset=" not in media_type:
            media_type += "; charset=utf-8"
        self.path = os.fspath(path)
        if not isinstance(self.path, str):
            raise TypeError(f"path must be str or os.PathLike[str], not {type(self.path).__name__}")
        self.filename = filename
        self.content = ()
        self.status = 200
        self.headers = fields
        self.media_type = media_type


class ServerSentEvent:
    """One event of an event stream. `data` is str (sent as it is, one
    ``data:`` line per line) or any other value (sent as its JSON text);
    `event`, `id` and `retry` (milliseconds) set those fields; `comment`
    writes a comment line, which clients ignore."""

    __slots__ = ("data", "event", "id", "retry", "comment")

    def __init__(
        self,
        data: Any = None,
        *,
        event: Optional[str] = None,
        id: Optional[str] = None,
        retry: Optional[int] = None,
        comment: Optional[str] = None,
    ) -> None:
        self.data = data
        self.event = event
        self.id = id
        self.retry = retry
        self.comment = comment

    def encode(self) -> bytes:
        """The event as the event-stream format frames it. A line break or
        NUL in `event` or `id` raises ValueError: it would inject fields."""
        lines: list[str] = []
        if self.comment is not None:
            lines.extend(": " + line for line in _split_lines(str(self.comment)))
        for name in ("event", "id"):
            value = getattr(self, name)
            if value is None:
                continue
            value = str(value)
            if any(c in value for c in "\r\n\0"):
                raise ValueError(f"a server-sent event's {name} cannot hold CR, LF or NUL: {value!r}")
            lines.append(f"{name}: {value}")
        if self.retry is not None:
            if isinstance(self.retry, bool) or not isinstance(self.retry, int) or self.retry < 0:
                raise ValueError(f"retry must be a non-negative int of milliseconds, not {self.retry!r}")
            lines.append(f"retry: {self.retry}")
        if self.data is not None:
            text = self.data if isinstance(self.data, str) else _json_text(self.data)
            lines.extend("data: " + line for line in _split_lines(text))
        return ("\n".join(lines) + "\n\n").encode()


def _split_lines(text: str) -> list[str]:
    # CRLF, CR and LF all end a line in an event stream.
    return text.replace("\r\n", "\n").replace("\r", "\n").split("\n")


def _json_text(value: Any) -> str:
    # The text a handler returning `value` would answer with.
    from ombrel_framework import _ombrel

    return _ombrel._json_text(value)  # type: ignore[attr-defined, no-any-return]


def _event_bytes(item: Any) -> bytes:
    if isinstance(item, ServerSentEvent):
        return item.encode()
    if type(item) is str and "\n" not in item and "\r" not in item:
        return ("data: " + item + "\n\n").encode()  # the common event, framed directly
    return ServerSentEvent(item).encode()


class EventSourceResponse(StreamingResponse):
    """A stream of server-sent events (``text/event-stream``) from `events`:
    an iterable or async iterable of ServerSentEvent, str (data only) or any
    other value (its JSON text as data). While the producer is idle the
    server writes a comment line every `ping_ms` milliseconds (0 or None:
    never), so proxies keep the connection open. The client's
    ``Last-Event-ID`` arrives as the request header "last-event-id".
    """

    __slots__ = ("ping_ms",)

    def __init__(
        self,
        events: Content,
        *,
        ping_ms: Optional[int] = 15000,
        headers: Optional[MutableMapping[str, HeaderValue]] = None,
        status: int = 200,
    ) -> None:
        if hasattr(events, "__aiter__"):
            content: Content = _aframe(events)  # type: ignore[arg-type]
        elif hasattr(events, "__iter__") and not isinstance(events, (str, bytes, bytearray)):
            content = _frame(events)  # type: ignore[arg-type]
        else:
            raise TypeError(f"events must be an iterable or async iterable, not {type(events).__name__}")
        fields: dict[str, HeaderValue] = {
            "content-type": "text/event-stream; charset=utf-8",
            "cache-control": "no-store",
            "x-accel-buffering": "no",
        }
        fields.update(headers or {})
        super().__init__(content, status=status, headers=fields)
        if ping_ms is not None and (isinstance(ping_ms, bool) or not isinstance(ping_ms, int) or ping_ms < 0):
            raise ValueError(f"ping_ms must be a non-negative int or None, not {ping_ms!r}")
        self.ping_ms = ping_ms or None


def _frame(events: Iterable[Any]) -> Iterable[bytes]:
    iterator = iter(events)
    try:
        for item in iterator:
            yield _event_bytes(item)
    finally:
        close = getattr(iterator, "close", None)
        if close is not None:
            close()


async def _aframe(events: AsyncIterable[Any]) -> AsyncIterable[bytes]:
    iterator = events.__aiter__()
    try:
        async for item in iterator:
            yield _event_bytes(item)
    finally:
        aclose = getattr(iterator, "aclose", None)
        if aclose is not None:
            await aclose()
