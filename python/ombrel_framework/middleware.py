"""Runs a class-based route's middleware around its handler.

The protocol
------------
A middleware is either

* a callable ``mw(request, call_next)``, or
* an object that is not callable but has a method
  ``dispatch(request, call_next)``.

``request`` is the request dictionary ("method", "path", "body", "headers",
"params", "query", "state"). ``call_next(request)`` runs the rest of the
chain (the later middleware, then the route's handler) and returns its
result. What the middleware returns is the result of its layer. So a
middleware can:

* change the request, or pass another dictionary to ``call_next``; the
  "state" dict is the place for values meant for the handler;
* answer by itself without calling ``call_next`` (the handler does not run),
  for example with ``{"status": 401, "body": "unauthorized"}``;
* change or replace the result, or catch what the later layers raised.

The first middleware in the list is the outermost: with ``[a, b]`` the
order is a before, b before, handler, b after, a after.

Results are what handlers return: a str, a dict (possibly a response
envelope with "status", "headers" and "body"), any JSON value, or an
awaitable when the handler method is a coroutine function; a middleware
that inspects results of such a route must await them (it can return a
new coroutine that does). Exceptions travel through the layers as usual
and, if no layer handles them, end the request with an error response.

To read or change a result whatever its form, resolve it to the response
the server would send: ``await resolve(call_next(request))`` in an
``async def`` middleware (it awaits an awaitable result), or
``to_response(result)`` for a result known not to be awaitable. Both give
a `ombrel_framework.responses.Response` (a dict: "body" bytes, "status"
int, "headers" with a repeated field as a list), or a StreamingResponse
unchanged (its status and headers can change; its body stays the
producer's). Return it, changed or not::

    async def timing(request, call_next):
        started = time.perf_counter()
        response = await resolve(call_next(request))
        response["headers"]["server-timing"] = f"app;dur={(time.perf_counter() - started) * 1000:.1f}"
        return response

The same protocol serves middleware added to the whole App with
``app.middleware(mw)`` (see `ombrel_framework.lifecycle`).
"""

from __future__ import annotations

import inspect
from typing import Any, Callable, Dict, Sequence, cast

__all__ = ["dispatch_route", "resolve", "to_response", "Request", "CallNext", "Middleware"]

Request = Dict[str, Any]
CallNext = Callable[[Request], Any]
# A middleware as called: mw(request, call_next) or mw.dispatch(request, call_next).
Middleware = Callable[[Request, CallNext], Any]


def dispatch_route(
    request: Request, invoker: CallNext, middleware: Sequence[Any]
) -> Any:
    """Call ``invoker(request)`` wrapped in ``middleware``, first outermost.

    Every entry is checked before any of them runs: one that is neither
    callable nor has a ``dispatch`` method raises TypeError.
    """
    if not middleware:
        return invoker(request)
    call_next = invoker
    for entry in [_entry_point(mw) for mw in middleware][::-1]:
        call_next = _layer(entry, call_next)
    return call_next(request)


def _entry_point(mw: Any) -> Middleware:
    if callable(mw):
        return cast(Middleware, mw)
    dispatch = getattr(mw, "dispatch", None)
    if callable(dispatch):
        return cast(Middleware, dispatch)
    raise TypeError(
        "middleware must be callable as mw(request, call_next) or have a "
        f"dispatch(request, call_next) method, got {type(mw).__name__}"
    )


def _layer(entry: Middleware, call_next: CallNext) -> CallNext:
    def run(request: Request) -> Any:
        return entry(request, call_next)

    return run


async def resolve(result: Any) -> Any:
    """The response `result` stands for, awaited first when it is awaitable;
    see `to_response`."""
    while inspect.isawaitable(result):
        result = await result
    return to_response(result)


def to_response(result: Any) -> Any:
    """The response the server would send for `result`, as a
    `responses.Response` a middleware can read and change; a
    StreamingResponse (or a Response already) is returned as it is. An
    awaitable raises TypeError: use `resolve`."""
    from ombrel_framework import _ombrel
    from ombrel_framework.responses import Response, StreamingResponse

    if isinstance(result, (Response, StreamingResponse)):
        return result
    if inspect.isawaitable(result):
        raise TypeError("the result is awaitable: use `await resolve(result)`")
    response = Response.__new__(Response)
    dict.update(response, _ombrel._response_envelope(result))  # type: ignore[attr-defined]
    return response
