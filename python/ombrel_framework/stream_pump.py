"""Runs an async producer of a streamed body on the background event loop.

The server starts one pump per async stream. The pump pulls the producer
in a task of its own and hands every piece to the server through `put`, a
native function: a piece that finds the writer waiting goes straight to it,
so an idle event stream holds no thread and each event crosses from this
loop to the server once. When the writer is still busy with the previous
piece, `put` says so and the pump waits until the writer wakes it.

`finish` is called exactly once, when the task is done, whatever ended it:
`None` after the producer's end, the exception it raised, or a
CancelledError when the server stopped it (the client left, the request
was HEAD, shutdown) or the loop itself was shut down. The producer's own
cleanup (`aclose()`, so its `finally:` blocks) has run by then, in the same
task that pulled it: no second task can find it "already running".
"""

from __future__ import annotations

import asyncio
import sys
import traceback
from typing import Any, Callable, Optional

from ombrel_framework import async_runtime

__all__ = ["start"]

# What `put` answers (see the native side).
_FULL = True
_STOP = False


def start(iterator: Any, put: Callable[[Any], Any], finish: Callable[[Any], None]) -> "Pump":
    """Starts pulling `iterator` (an async iterator) on the loop; any thread."""
    pump = Pump(iterator, put, finish)
    async_runtime.call_soon(pump._begin)
    return pump


class Pump:
    __slots__ = ("_iterator", "_put", "_finish", "_task", "_room", "_cancelled")

    def __init__(self, iterator: Any, put: Callable[[Any], Any], finish: Callable[[Any], None]) -> None:
        self._iterator = iterator
        self._put = put
        self._finish = finish
        self._task: Optional[asyncio.Task[Any]] = None
        self._room: Optional[asyncio.Future[None]] = None
        self._cancelled = False

    # --- called by the server, on any thread ------------------------------------

    def wake(self) -> None:
        """The writer took the waiting piece: the producer may go on."""
        async_runtime.call_soon(self._wake)

    def cancel(self) -> None:
        """Stops the producer; its cleanup runs, then `finish`."""
        async_runtime.call_soon(self._cancel)

    # --- on the loop ------------------------------------------------------------

    def _begin(self) -> None:
        task = asyncio.get_running_loop().create_task(self._run())
        task.add_done_callback(self._done)
        self._task = task
        if self._cancelled:
            task.cancel()

    def _wake(self) -> None:
        room = self._room
        if room is not None and not room.done():
            room.set_result(None)

    def _cancel(self) -> None:
        # Once only: a second cancellation would interrupt the producer's
        # cleanup while it awaits.
        if self._cancelled:
            return
        self._cancelled = True
        if self._task is not None:
            self._task.cancel()

    async def _run(self) -> Any:
        iterator, put = self._iterator, self._put
        outcome: Any = None
        try:
            # The iterator came from __aiter__ already: pulled by __anext__
            # alone, as `async for` would, without asking it for __aiter__.
            pull = iterator.__anext__
            while True:
                try:
                    item = await pull()
                except StopAsyncIteration:
                    break
                said = put(item)
                if said is _STOP:
                    break
                if said is _FULL:
                    self._room = asyncio.get_running_loop().create_future()
                    await self._room
                    self._room = None
        except asyncio.CancelledError:
            raise
        except BaseException as error:  # the producer's failure, told to the client's log
            outcome = error
        finally:
            await _close(iterator)
        return outcome

    def _done(self, task: "asyncio.Task[Any]") -> None:
        if task.cancelled():
            self._finish(asyncio.CancelledError("the stream was cancelled"))
        elif task.exception() is not None:
            self._finish(task.exception())
        else:
            self._finish(task.result())


async def _close(iterator: Any) -> None:
    aclose = getattr(iterator, "aclose", None)
    if aclose is None:
        return
    try:
        await aclose()
    except Exception:
        # Said, not answered: the body is over either way.
        print("ombrel: a stream's producer failed in its cleanup", file=sys.stderr)
        traceback.print_exc()
