"""A request body read as it arrives, for routes added with
``body_stream=True``: ``async for chunk in request["body_stream"]``.

The server reads the next chunk off the socket only when the handler asks
for it, so an upload flows through at the pace the handler takes it and is
never held whole. A handler that stops early still gets its answer written;
the connection then closes, since the rest of the body was never read.
"""

from __future__ import annotations

import asyncio
from typing import Any, Callable, Optional

__all__ = ["RequestBodyStream", "BodyStreamError"]

# What the server hands each read (see the native `want`).
_DATA = 0
_END = 1
_FAILED = 2


class BodyStreamError(Exception):
    """The body could not be read whole: the client left or stopped sending,
    or the body broke the route's limit or its framing."""


class RequestBodyStream:
    """An async iterator of the body's chunks (``bytes``, never empty)."""

    __slots__ = ("_want", "_ended", "_failure", "_reading")

    def __init__(self, want: Callable[[Callable[[int, Any], None]], None]) -> None:
        self._want = want
        self._ended = False
        self._failure: Optional[str] = None
        self._reading = False

    def __aiter__(self) -> "RequestBodyStream":
        return self

    async def __anext__(self) -> bytes:
        if self._failure is not None:
            raise BodyStreamError(self._failure)
        if self._ended:
            raise StopAsyncIteration
        if self._reading:
            raise RuntimeError("another read of the request body is still waiting")
        loop = asyncio.get_running_loop()
        future: asyncio.Future[bytes] = loop.create_future()

        def arrived(kind: int, payload: Any) -> None:
            if future.done():
                return
            if kind == _DATA:
                future.set_result(payload)
            elif kind == _END:
                future.set_exception(StopAsyncIteration())
            else:
                future.set_exception(BodyStreamError(payload))

        def deliver(kind: int, payload: Any) -> None:
            # The server answers on one of its threads; the answer is taken
            # on the loop that waits for it.
            if _running_here(loop):
                arrived(kind, payload)
            else:
                loop.call_soon_threadsafe(arrived, kind, payload)

        self._reading = True
        try:
            self._want(deliver)
            return await future
        except StopAsyncIteration:
            self._ended = True
            raise
        except BodyStreamError as error:
            self._failure = str(error)
            raise
        finally:
            self._reading = False

    async def read(self) -> bytes:
        """The rest of the body at once (held in memory: for small bodies)."""
        return b"".join([chunk async for chunk in self])


def _running_here(loop: asyncio.AbstractEventLoop) -> bool:
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False
