"""Response objects a handler can return instead of a plain value.

`StreamingResponse` sends its body as its content produces it: the server
takes the next piece only once the previous one went to the socket, so a
slow client slows the producer down instead of filling memory, and a client
that leaves closes the producer (its ``finally:`` blocks run).
"""

from __future__ import annotations

from collections.abc import AsyncIterable, Iterable, MutableMapping
from typing import Optional, Union

__all__ = ["StreamingResponse"]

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
