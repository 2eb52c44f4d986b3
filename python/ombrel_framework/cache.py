"""Awaitable forms of the cache functions, for `async def` handlers.

    from ombrel_framework import cache

    @app.get("/items/{item_id}")
    async def read_item(item_id: int) -> dict:
        return await cache.get_or_set(f"item:{item_id}", lambda: load(item_id), ttl=60)

Each answers what the `_ombrel.cache_*` function of the same name answers,
and raises what it raises. With the "redis" driver the event loop never
waits: the request goes out on the process's Redis connection, and the
reply, read on the client's own thread, completes the awaited future on
this loop (each loop watches a small inbox of its own, created on its first
cache call). With the in-memory driver the answer is there at once.

`get_or_set` with a callable default awaits what the default returns when
it is awaitable, so an async loader works too; as with the plain function,
two callers racing for one missing key may both run their default, and the
first store wins.
"""

from __future__ import annotations

import asyncio
import inspect
import threading
import weakref
from typing import Any, Callable, Optional, Union

from ombrel_framework import _ombrel

__all__ = ["get", "set", "delete", "exists", "get_or_set", "delete_or_set", "exists_or_set"]

Seconds = Union[int, float]

_lock = threading.Lock()
_inboxes: "weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, object]" = weakref.WeakKeyDictionary()


def _inbox(loop: asyncio.AbstractEventLoop) -> object:
    inbox = _inboxes.get(loop)
    if inbox is None:
        with _lock:
            inbox = _inboxes.get(loop)
            if inbox is None:
                inbox, fd = _ombrel._cache_inbox()  # type: ignore[attr-defined]
                loop.add_reader(fd, _ombrel._cache_deliver, inbox)  # type: ignore[attr-defined]
                _inboxes[loop] = inbox
    return inbox


def _start(op: str, key: str, value: Any = None, ttl: Optional[Seconds] = None) -> "asyncio.Future[Any]":
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    _ombrel._cache_start(_inbox(loop), future, op, key, value, ttl)  # type: ignore[attr-defined]
    return future


async def get(key: str) -> Any:
    """The value stored under `key`, or None."""
    return await _start("get", key)


async def set(key: str, value: Any, ttl: Optional[Seconds] = None) -> None:
    """Stores `value` under `key`, expiring after `ttl` seconds (else the default TTL)."""
    await _start("set", key, value, ttl)


async def delete(key: str) -> bool:
    """Removes `key`; whether it was there."""
    return bool(await _start("delete", key))


async def exists(key: str) -> bool:
    """Whether a live entry is stored under `key`."""
    return bool(await _start("exists", key))


async def get_or_set(key: str, default: Union[Any, Callable[[], Any]], ttl: Optional[Seconds] = None) -> Any:
    """The live value, else `default` (called, and awaited if need be, when callable) stored and returned."""
    if callable(default):
        found = await _start("get", key)
        if found is not None:
            return found
        default = default()
        if inspect.isawaitable(default):
            default = await default
    return await _start("get_or_set", key, default, ttl)


async def delete_or_set(key: str, value: Any, ttl: Optional[Seconds] = None) -> Any:
    """Replaces whatever is under `key` with `value`; returns `value` as stored."""
    return await _start("delete_or_set", key, value, ttl)


async def exists_or_set(key: str, value: Any, ttl: Optional[Seconds] = None) -> bool:
    """True when `key` was there (nothing changes), else stores `value` and answers False."""
    return bool(await _start("exists_or_set", key, value, ttl))
