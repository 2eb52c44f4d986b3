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

from collections.abc import AsyncIterable, Iterable, MutableMapping
from typing import Any, Dict, Mapping, Optional, Union

__all__ = [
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
        headers: Optional[Mapping[str, str]] = None,
        media_type: Optional[str] = None,
    ) -> None:
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 999:
            raise ValueError(f"status must be an int from 100 to 999, got {status!r}")
        fields = dict(headers or {})
        for name, value in fields.items():
            if not isinstance(name, str) or not isinstance(value, str):
                raise TypeError("headers must map str to str")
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
    def headers(self) -> Dict[str, str]:
        return self["headers"]  # type: ignore[no-any-return]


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

    def __init__(self, url: str, status: int = 307, headers: Optional[Mapping[str, str]] = None) -> None:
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
        headers: Optional[MutableMapping[str, str]] = None,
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
        self.headers: dict[str, str] = dict(headers) if headers else {}
        self.media_type = media_type
