"""One background event loop that runs the awaitables handlers return.

The native server calls `submit` with whatever awaitable a handler returned
and adds a done-callback to the future it gets back; the callback hands the
outcome to the server, so no thread waits for it. The awaitable itself runs
here, on a single daemon thread named "ombrel-async" that owns an asyncio
event loop (uvloop's when that package is installed). A server that shuts
down while an awaitable is still running cancels its future.

The loop thread starts on the first `submit`, exactly once even when many
threads submit at the same moment, and then lives for the rest of the
process. Everything submitted shares that one loop, so coroutines of
different requests may await each other's tasks, share locks and queues,
and keep loop-bound clients (database pools, HTTP sessions) between
requests.

SystemExit or KeyboardInterrupt raised by a coroutine reaches its own
future like any other exception and the loop keeps running.

If the loop stops (a coroutine calls `loop.stop()`, or `shutdown` is
called), the thread cancels every task still on it, so each future whose
awaitable had not finished raises `concurrent.futures.CancelledError`
instead of blocking its caller forever; then it closes the loop and ends.
The next `submit` starts a fresh loop thread. A child process made by
`os.fork` likewise starts its own loop on its first `submit`.

Never wait on a future from `submit` inside a coroutine running on this
loop: the loop would block on itself. Await the awaitable directly instead.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
import os
import threading
from typing import Any, Awaitable, Callable, Coroutine, Optional

__all__ = ["submit", "call_soon", "shutdown", "THREAD_NAME"]

THREAD_NAME = "ombrel-async"

# Guards starting the loop thread and handing work to it. `submit` holds it
# while it queues the coroutine, so a loop that is being torn down never
# receives work after its final cancellation pass (that work would be
# dropped by `close()` and its caller would wait forever).
_lock = threading.Lock()
_loop: Optional[asyncio.AbstractEventLoop] = None
_thread: Optional[threading.Thread] = None


def submit(awaitable: Awaitable[Any]) -> "concurrent.futures.Future[Any]":
    """Run `awaitable` on the background loop; return a future for its outcome.

    The future's `result()` returns what the awaitable returned, or raises
    what it raised. Coroutines are scheduled as they are; any other
    awaitable (an object with `__await__`, an asyncio future of this loop)
    is awaited from a small wrapper coroutine. Anything that is not
    awaitable raises TypeError here, before anything is scheduled.
    """
    if asyncio.iscoroutine(awaitable):
        coroutine: Coroutine[Any, Any, Any] = awaitable  # type: ignore[assignment]
    elif inspect.isawaitable(awaitable):
        coroutine = _await(awaitable)
    else:
        raise TypeError(
            f"submit() needs an awaitable, got {type(awaitable).__name__}"
        )
    with _lock:
        loop = _loop if _loop is not None else _start_locked()
        return asyncio.run_coroutine_threadsafe(coroutine, loop)


def call_soon(callback: Callable[..., Any], *args: Any) -> None:
    """Run `callback(*args)` on the background loop, soon; from any thread.

    Like `submit`, it starts the loop when none runs, and never queues on a
    loop that is being torn down.
    """
    with _lock:
        loop = _loop if _loop is not None else _start_locked()
        loop.call_soon_threadsafe(callback, *args)


def shutdown(timeout: Optional[float] = None) -> bool:
    """Stop the loop thread, cancelling what still runs on it; wait for it.

    Returns True when no loop thread is left running (also when none was
    started), False when `timeout` seconds passed first. A later `submit`
    starts a new loop. Calling it from the loop thread itself only stops
    the loop; the thread ends once the running callback returns.
    """
    with _lock:
        loop, thread = _loop, _thread
    if loop is None or thread is None:
        return True
    try:
        loop.call_soon_threadsafe(loop.stop)
    except RuntimeError:
        pass  # already closed: the thread is finishing on its own
    if thread is threading.current_thread():
        return False
    thread.join(timeout)
    return not thread.is_alive()


def _forget_parent_loop() -> None:
    # A forked child has the parent's loop object but not its thread; work
    # queued there would wait forever, so the child starts a loop of its own.
    global _lock, _loop, _thread
    _lock = threading.Lock()
    _loop, _thread = None, None


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_parent_loop)


async def _await(awaitable: Awaitable[Any]) -> Any:
    return await awaitable


def _new_event_loop() -> asyncio.AbstractEventLoop:
    try:
        import uvloop
    except ImportError:
        return asyncio.new_event_loop()
    return uvloop.new_event_loop()


def _start_locked() -> asyncio.AbstractEventLoop:
    """Create the loop and its thread; the caller holds `_lock`.

    Work may be queued on the loop before its thread runs it: the loop
    keeps callbacks from `call_soon_threadsafe` until `run_forever` starts.
    """
    global _loop, _thread
    loop = _new_event_loop()
    thread = threading.Thread(
        target=_run_loop, args=(loop,), name=THREAD_NAME, daemon=True
    )
    _loop, _thread = loop, thread
    thread.start()
    return loop


def _run_loop(loop: asyncio.AbstractEventLoop) -> None:
    global _loop, _thread
    asyncio.set_event_loop(loop)
    try:
        while True:
            try:
                loop.run_forever()
                break  # stopped on purpose
            except (SystemExit, KeyboardInterrupt):
                # asyncio lets these out of the loop after handing them to
                # the task that raised them, whose future now carries them
                # to its caller. The other requests' work goes on.
                continue
    finally:
        with _lock:
            if _loop is loop:
                _loop, _thread = None, None
        # No new work reaches this loop from here on (see `_lock`); whatever
        # was queued before still gets its task created, then cancelled.
        try:
            loop.run_until_complete(_cancel_remaining_tasks())
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


async def _cancel_remaining_tasks() -> None:
    # One pass first lets callbacks already queued create their tasks.
    await asyncio.sleep(0)
    me = asyncio.current_task()
    while True:
        tasks = [task for task in asyncio.all_tasks() if task is not me]
        if not tasks:
            return
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
