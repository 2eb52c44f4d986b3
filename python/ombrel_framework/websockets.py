"""WebSocket handlers: the object a handler gets and the task it runs in.

A route added with `app.websocket(path, handler)` hands every upgrade
request that passed the server's checks to `handler(ws)`, an `async def`
that runs as one task on the background event loop (see async_runtime).
The connection's I/O stays on the server's threads: what the peer sends
reaches the loop through the native inbox (one wake-up for every event
queued by then), and what the handler sends goes into the connection's
queue without waiting for the socket, unless that queue already holds more
than `server.websocket_send_buffer_bytes`.

How a handler ends decides how the connection ends: returning closes with
1000, raising closes with 1011 (the traceback goes to the error log), and
returning before `accept` refuses the handshake with 403.
"""

from __future__ import annotations

import asyncio
import inspect
import json
import traceback
from collections import deque
from typing import Any, AsyncIterator, Deque, Dict, Optional, Tuple, Union

from ombrel_framework import _ombrel, async_runtime

__all__ = ["WebSocket", "WebSocketDisconnect"]

# What the native send answers.
_QUEUED, _OVER_BOUND, _CLOSED = 0, 1, 2


class WebSocketDisconnect(Exception):
    """The connection is closed: the peer's close code, or the server's."""

    def __init__(self, code: int = 1000, reason: str = "") -> None:
        super().__init__(code, reason)
        self.code = code
        self.reason = reason


class WebSocket:
    """One connection, as its handler sees it.

    `request` is the request dict of the upgrade (its body is empty).
    """

    __slots__ = ("request", "_connection", "_messages", "_waiter", "_room", "_closed", "_accepted")

    def __init__(self, connection: Any, request: Dict[str, Any]) -> None:
        self.request = request
        self._connection = connection
        # Made on the first message: an idle socket holds none.
        self._messages: Optional[Deque[Union[str, bytes]]] = None
        self._waiter: Optional[asyncio.Future[None]] = None
        self._room: Optional[asyncio.Future[None]] = None
        self._closed: Optional[Tuple[int, str]] = None
        self._accepted = False

    # --- the handshake -----------------------------------------------------------

    async def accept(self, subprotocol: Optional[str] = None, headers: Optional[Dict[str, str]] = None) -> None:
        """Completes the handshake; `subprotocol` must be one the client
        offered and the route lists."""
        if self._closed is not None:
            raise WebSocketDisconnect(*self._closed)
        self._connection.accept(subprotocol, headers)
        self._accepted = True

    # --- receiving ---------------------------------------------------------------

    async def receive(self) -> Union[str, bytes]:
        """The next message: str for a text frame, bytes for a binary one.
        Raises WebSocketDisconnect once the connection is closed."""
        while True:
            messages = self._messages
            if messages:
                break
            if self._closed is not None:
                raise WebSocketDisconnect(*self._closed)
            self._waiter = asyncio.get_running_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None
        message = messages.popleft()
        self._connection.consumed(len(message))
        return message

    async def receive_text(self) -> str:
        message = await self.receive()
        if not isinstance(message, str):
            raise TypeError("expected a text message, got a binary one")
        return message

    async def receive_bytes(self) -> bytes:
        message = await self.receive()
        if not isinstance(message, bytes):
            raise TypeError("expected a binary message, got a text one")
        return message

    async def receive_json(self) -> Any:
        return json.loads(await self.receive())

    def __aiter__(self) -> AsyncIterator[Union[str, bytes]]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Union[str, bytes]]:
        try:
            while True:
                yield await self.receive()
        except WebSocketDisconnect:
            return

    # --- sending -----------------------------------------------------------------

    async def send(self, message: Any) -> None:
        """str: a text frame; bytes: a binary one; anything else: its JSON
        text. Waits while the connection's unsent bytes pass its buffer."""
        if not self._accepted:
            raise RuntimeError("send() before accept()")
        while self._room is not None and self._closed is None:
            await asyncio.shield(self._room)
        if self._closed is not None:
            raise WebSocketDisconnect(*self._closed)
        said = self._connection.send(message)
        if said == _CLOSED:
            raise WebSocketDisconnect(*(self._closed or (1006, "")))
        if said == _OVER_BOUND:
            room = asyncio.get_running_loop().create_future()
            self._room = room
            await asyncio.shield(room)

    send_text = send
    send_bytes = send
    send_json = send

    async def close(self, code: int = 1000, reason: str = "") -> None:
        """Sends what is queued, then the close frame. Before `accept`, it
        refuses the handshake (403)."""
        self._connection.close(code, reason)
        if self._closed is None:
            self._closed = (code, reason)
            self._wake()

    # --- topics ------------------------------------------------------------------

    def subscribe(self, topic: str) -> bool:
        """Joins `topic`: every `app.publish(topic, ...)` reaches this
        connection until it unsubscribes or closes."""
        return bool(self._connection.subscribe(topic))

    def unsubscribe(self, topic: str) -> bool:
        return bool(self._connection.unsubscribe(topic))

    # --- events, on the loop -----------------------------------------------------

    def _feed(self, message: Union[str, bytes]) -> None:
        if self._messages is None:
            self._messages = deque()
        self._messages.append(message)
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _closed_by(self, code: int, reason: str) -> None:
        if self._closed is None:
            self._closed = (code, reason)
        self._wake()

    def _writable(self) -> None:
        room, self._room = self._room, None
        if room is not None and not room.done():
            room.set_result(None)

    def _handler_done(self, task: "asyncio.Task[Any]") -> None:
        connection = self._connection
        if task.cancelled():
            connection.close(1001, "")
            return
        error = task.exception()
        if error is None:
            if self._accepted:
                connection.close(1000, "")
            else:
                connection.refuse(403)
        elif isinstance(error, WebSocketDisconnect):
            connection.close(1000, "")
        else:  # the handler's failure, told to the error log
            connection.fail("".join(traceback.format_exception(type(error), error, error.__traceback__)))

    def _wake(self) -> None:
        for future in (self._waiter, self._room):
            if future is not None and not future.done():
                future.set_result(None)
        self._room = None


def _check_handler(handler: Any) -> None:
    if not inspect.iscoroutinefunction(handler):
        raise TypeError(f"a WebSocket handler must be an async def taking the connection, not {handler!r}")
    try:
        inspect.signature(handler).bind(None)
    except (TypeError, ValueError):
        raise TypeError(f"a WebSocket handler takes one argument, the connection: {handler!r}") from None


# --- starting a handler -------------------------------------------------------------

_attached: "Optional[asyncio.AbstractEventLoop]" = None


def _start(handler: Any, connection: Any, request: Dict[str, Any]) -> None:
    """On a server thread: runs the handler for a new connection on the loop."""
    async_runtime.call_soon(_begin, handler, connection, request)


def _begin(handler: Any, connection: Any, request: Dict[str, Any]) -> None:
    global _attached
    loop = asyncio.get_running_loop()
    if _attached is not loop:
        # The first connection on this loop: its reader takes the events of
        # every connection from now on.
        loop.add_reader(_ombrel._websocket_inbox(), _ombrel._websocket_deliver)
        _attached = loop
    ws = WebSocket(connection, request)
    connection._bind(ws)
    # The handler's own coroutine is the task (no wrapper frame per socket);
    # how it ended is read when it is done.
    loop.create_task(handler(ws)).add_done_callback(ws._handler_done)

