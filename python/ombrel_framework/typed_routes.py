"""Typed function routes: `App.get`, `App.post`, ... and `App.api_route`.

    app = App()

    @app.get("/items/{item_id}")
    async def read_item(item_id: int, q: str | None = None) -> Item: ...

A function's signature is read once, when it is decorated: every parameter
gets a source (path, query, header, JSON body, a dependency, or the request
dict) and a converter from its annotation, and whatever cannot work is a
TypeError then. Per request the values are bound, all failures answer one
422 ``{"detail": [{"loc", "msg", "type"}, ...]}``, and the result is shaped
by the declared return type (see `ombrel_framework.encoding`).

The App's native methods call `route_decorator` and `openapi_document`; the
App keeps the list of route records this module appends to.
"""

from __future__ import annotations

import contextlib
import contextvars
import functools
import inspect
import json
import logging
import os
import re
import types
import typing
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence
from urllib.parse import parse_qs

from ombrel_framework import encoding, validation
from ombrel_framework._ombrel import _decode_model  # type: ignore[attr-defined]  # private
from ombrel_framework.http import HTTPException
from ombrel_framework.params import REQUIRED, Body, Cookie, Depends, File, Form, Header, Path, Query, Request, Source
from ombrel_framework.responses import Response, StreamingResponse
from ombrel_framework.uploads import UploadFile

__all__ = ["TypedRoute", "openapi_document", "route_decorator"]

_log = logging.getLogger("ombrel_framework")

BODY_METHODS = frozenset({"POST", "PUT", "PATCH"})
_PATH_PARAM = re.compile(r"^(?:\{([^/]+)\}|\[([^/]+)\])$")


def path_parameters(path: str) -> List[str]:
    """The parameter names of a route pattern, as the router reads them."""
    names = []
    for segment in path.strip("/").split("/"):
        match = _PATH_PARAM.match(segment) if len(segment) >= 3 else None
        if match:
            names.append(match.group(1) or match.group(2))
    return names


# --- what registration makes -----------------------------------------------------


@dataclass
class Param:
    """One parameter of a handler or dependency and how it is filled."""

    name: str
    where: str  # "path", "query", "header", "cookie", "body", "form", "file", "request" or "depends"
    key: str = ""
    annotation: Any = Any
    convert: validation.Converter = validation.converter_for(Any, "")
    default: Any = REQUIRED
    is_list: bool = False
    whole_body: bool = False
    library: Optional[str] = None
    dependency: Optional["Call"] = None
    marker: Optional[Source] = None
    # A whole-body dataclass or TypedDict read natively (validation.native_plan).
    plan: Optional[tuple] = None


@dataclass
class Call:
    """A handler or dependency function with its parameters."""

    fn: Callable[..., Any]
    params: List[Param]
    style: str  # "sync", "async", "gen" or "asyncgen"
    use_cache: bool = True
    # (parameter name, dependency) of each Depends parameter, read per request.
    dependencies: tuple = ()

    def __post_init__(self) -> None:
        self.dependencies = tuple((p.name, p.dependency) for p in self.params if p.dependency is not None)

    def needs_loop(self) -> bool:
        return self.style in ("async", "asyncgen") or any(
            p.dependency.needs_loop() for p in self.params if p.dependency is not None
        )

    def walk(self) -> typing.Iterator["Call"]:
        yield self
        for p in self.params:
            if p.dependency is not None:
                yield from p.dependency.walk()


@dataclass
class TypedRoute:
    """A registered typed route, as OpenAPI and the allowed methods read it."""

    path: str
    methods: List[str]
    call: Call
    status: int
    tags: List[str]
    summary: Optional[str]
    description: Optional[str]
    deprecated: bool
    declared: Any
    endpoints: Dict[str, Callable[[Dict[str, Any]], Any]] = field(default_factory=dict)

    def params(self) -> List[Param]:
        return [p for c in self.call.walk() for p in c.params if p.where not in ("depends", "request")]


def _label(fn: Any) -> str:
    return f"{getattr(fn, '__qualname__', repr(fn))}()"


def _style(fn: Any) -> str:
    target = fn if inspect.isfunction(fn) or inspect.ismethod(fn) else getattr(fn, "__call__", fn)
    if inspect.isclass(fn):
        return "sync"
    if inspect.isasyncgenfunction(target):
        return "asyncgen"
    if inspect.iscoroutinefunction(target):
        return "async"
    if inspect.isgeneratorfunction(target):
        return "gen"
    return "sync"


def _split_annotated(annotation: Any) -> tuple[Any, list[Any]]:
    extras: list[Any] = []
    while typing.get_origin(annotation) is typing.Annotated:
        args = typing.get_args(annotation)
        annotation, extras = args[0], [*args[1:], *extras]
    return annotation, extras


def _compile_call(
    fn: Callable[..., Any],
    path_names: set[str],
    has_body: bool,
    stack: List[Any],
    cache: Dict[Any, Call],
    skip_first: bool = False,
) -> Call:
    if fn in stack:
        cycle = " -> ".join(_label(f) for f in [*stack[stack.index(fn):], fn])
        raise TypeError(f"dependency cycle: {cycle}")
    if fn in cache:
        return cache[fn]
    label = _label(fn)
    try:
        signature = inspect.signature(fn)
        hints = typing.get_type_hints(fn.__init__ if inspect.isclass(fn) else fn, include_extras=True)
    except Exception as exc:
        raise TypeError(f"{label}: cannot read its signature: {exc}") from None
    stack.append(fn)
    params = []
    for index, (name, parameter) in enumerate(signature.parameters.items()):
        if skip_first and index == 0:
            continue
        if parameter.kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            raise TypeError(f"{label}: parameter {name!r}: *args and **kwargs cannot be bound")
        params.append(_compile_param(label, name, parameter, hints.get(name, Any), path_names, has_body, stack, cache))
    stack.pop()
    call = Call(fn, params, _style(fn))
    cache[fn] = call
    return call


def _compile_param(
    label: str,
    name: str,
    parameter: inspect.Parameter,
    hint: Any,
    path_names: set[str],
    has_body: bool,
    stack: List[Any],
    cache: Dict[Any, Call],
) -> Param:
    what = f"{label}: parameter {name!r}"
    annotation, extras = _split_annotated(hint)
    default = parameter.default
    markers = [x for x in extras if isinstance(x, (Source, Depends))]
    if isinstance(default, (Source, Depends)):
        markers.append(default)
        default = default.default if isinstance(default, Source) else REQUIRED
    elif default is inspect.Parameter.empty:
        default = REQUIRED
    if len(markers) > 1:
        raise TypeError(f"{what}: two sources: {markers[0]!r} and {markers[1]!r}")
    marker = markers[0] if markers else None
    if isinstance(marker, Source) and marker.default is not REQUIRED and default is REQUIRED:
        default = marker.default

    if isinstance(marker, Depends):
        dependency = _compile_call(marker.dependency, path_names, has_body, stack, cache)
        if not marker.use_cache:
            dependency = Call(dependency.fn, dependency.params, dependency.style, use_cache=False)
        return Param(name, "depends", dependency=dependency)
    if marker is None and (name == "request" or annotation is Request):
        return Param(name, "request")
    uploads = _upload_shape(annotation)
    if uploads is not None or isinstance(marker, File):
        if uploads is None or not (marker is None or isinstance(marker, File)):
            raise TypeError(f"{what}: an uploaded file is annotated UploadFile or list[UploadFile], marked File() or nothing")
        key = (marker.alias if marker is not None and marker.alias else None) or name
        return Param(name, "file", key=key, annotation=annotation, default=default, is_list=uploads == "list",
                     marker=marker)

    if marker is not None:
        where = marker.where
        if name in path_names and where != "path":
            raise TypeError(f"{what}: two sources: the path and {marker!r}")
        if where == "path" and name not in path_names:
            raise TypeError(f"{what}: Path() but the path has no parameter {name!r}")
    elif name in path_names:
        where = "path"
    elif validation.is_model(annotation) or has_body:
        where = "body"
    else:
        where = "query"

    key = (marker.alias if marker is not None and marker.alias else None) or name
    if where == "header":
        key = key.replace("_", "-").lower() if not (marker and marker.alias) else key.lower()
    item = validation.list_item_type(annotation)
    is_list = item is not None and where in ("query", "header", "form")
    try:
        convert = validation.converter_for(annotation, what)
    except validation.UnsupportedAnnotation:
        raise
    except TypeError as exc:
        raise TypeError(f"{what}: unsupported annotation {annotation!r} ({exc})") from None
    if where != "body" and validation.is_model(annotation):
        raise TypeError(f"{what}: a model comes from the JSON body, not the {where}")
    if where != "body" and item is None and typing.get_origin(annotation) is dict:
        raise TypeError(f"{what}: unsupported annotation {annotation!r} for the {where}")
    return Param(
        name,
        where,
        key=key,
        annotation=annotation,
        convert=convert,
        default=default,
        is_list=is_list,
        library=validation.library_of(annotation),
        marker=marker,
    )


def _upload_shape(annotation: Any) -> Optional[str]:
    """"one" for UploadFile (or Optional[UploadFile]), "list" for
    list[UploadFile], None for anything else."""
    options = [a for a in typing.get_args(annotation) if a is not type(None)]
    if typing.get_origin(annotation) in (typing.Union, types.UnionType) and len(options) == 1:
        annotation = options[0]
    if annotation is UploadFile:
        return "one"
    if typing.get_origin(annotation) in (list, List) and typing.get_args(annotation) == (UploadFile,):
        return "list"
    return None


def reads_form(call: Call) -> bool:
    """Whether a route calling `call` takes its body as a form (a Form()
    field or an uploaded file among its parameters)."""
    return any(p.where in ("form", "file") for c in call.walk() for p in c.params)


def compile_route(
    fn: Callable[..., Any], path: str, methods: Sequence[str], is_method: bool = False
) -> Call:
    """How `fn` is called for a request to `path`; with `is_method`, `fn`'s
    first parameter (self) is left to the caller."""
    path_names = set(path_parameters(path))
    has_body = any(m in BODY_METHODS for m in methods)
    call = _compile_call(fn, path_names, has_body, [], {}, skip_first=is_method)
    bound = {p.name for c in call.walk() for p in c.params if p.where == "path"}
    for name in path_parameters(path):
        if name not in bound:
            raise TypeError(f"{_label(fn)}: path parameter {name!r} is not a parameter of the function")
    body = [p for c in call.walk() for p in c.params if p.where == "body"]
    if body and reads_form(call):
        raise TypeError(f"{_label(fn)}: the body is read as JSON or as a form, not both")
    unique = {id(p): p for p in body}
    if len(unique) == 1:
        only = next(iter(unique.values()))
        embed = isinstance(only.marker, Body) and only.marker.embed
        only.whole_body = validation.is_model(only.annotation) and not embed
        if only.whole_body and only.library is None:
            only.plan = validation.native_plan(only.annotation)
    return call


# --- per request ---------------------------------------------------------------------


class _BadRequest(Exception):
    pass


class _Context:
    __slots__ = ("request", "errors", "_body", "_query_lists", "_cookies", "cache", "stack")

    def __init__(self, request: Dict[str, Any]) -> None:
        self.request = request
        self.errors: validation.Errors = []
        self._body: Any = _UNREAD
        self._query_lists: Optional[Dict[str, List[str]]] = None
        self._cookies: Optional[Dict[str, str]] = None
        self.cache: Dict[Any, Any] = {}
        self.stack: Any = None

    def raw_body(self) -> bytes:
        raw = self.request.get("body_bytes")
        return raw if isinstance(raw, bytes) else str(self.request.get("body", "")).encode()

    def body(self) -> Any:
        if self._body is _UNREAD:
            raw = self.raw_body()
            if not raw.strip():
                self._body = _ABSENT
            else:
                try:
                    self._body = json.loads(raw)
                except ValueError as exc:
                    raise _BadRequest(f"Request body is not valid JSON: {exc}") from None
        return self._body

    def cookies(self) -> Dict[str, str]:
        if self._cookies is None:
            from ombrel_framework import cookies

            self._cookies = cookies.parse(self.request)
        return self._cookies

    def query_lists(self) -> Dict[str, List[str]]:
        if self._query_lists is None:
            text = self.request.get("query_string")
            if isinstance(text, str):
                self._query_lists = parse_qs(text, keep_blank_values=True)
            else:  # a class-based route's dict: only the first value of each key
                self._query_lists = {k: [v] for k, v in self.request.get("query", {}).items()}
        return self._query_lists


_UNREAD: Any = object()
_ABSENT: Any = object()


def _whole_body(param: Param, ctx: _Context) -> Any:
    loc = ("body",)
    if param.library is not None and param.annotation is not None:
        raw = ctx.raw_body()
        if not raw.strip():
            return _ABSENT
        if param.library == "msgspec":
            import msgspec

            try:
                return msgspec.json.decode(raw, type=param.annotation)
            except msgspec.ValidationError as exc:
                ctx.errors.extend(validation.msgspec_errors(exc, loc))
                return validation.INVALID
            except msgspec.DecodeError as exc:
                raise _BadRequest(f"Request body is not valid JSON: {exc}") from None
        import pydantic

        try:
            return param.annotation.model_validate_json(raw)
        except pydantic.ValidationError as exc:
            errors = validation.pydantic_errors(exc, loc)
            if any(e["type"] == "json_invalid" for e in errors):
                raise _BadRequest(f"Request body is not valid JSON: {errors[0]['msg']}") from None
            ctx.errors.extend(errors)
            return validation.INVALID
    if param.plan is not None:
        raw = ctx.raw_body()
        if not raw.strip():
            return _ABSENT
        decoded = _decode_model(param.plan, raw, loc)
        if decoded is not None:
            value, errors = decoded
            if errors:
                ctx.errors.extend(errors)
                return validation.INVALID
            return value
        # Not read natively (not JSON there, or a number Python reads otherwise).
    value = ctx.body()
    if value is _ABSENT:
        return _ABSENT
    return param.convert(value, loc, ctx.errors)


def _lookup(param: Param, ctx: _Context) -> Any:
    request = ctx.request
    where = param.where
    if where == "path":
        found = request["params"].get(param.key, _ABSENT)
    elif where == "query":
        if param.is_list:
            found = ctx.query_lists().get(param.key, _ABSENT)
        else:
            found = request["query"].get(param.key, _ABSENT)
    elif where == "header":
        found = request["headers"].get(param.key, _ABSENT)
        if param.is_list and found is not _ABSENT:
            found = [part.strip() for part in found.split(",")]
    elif where == "cookie":
        found = ctx.cookies().get(param.key, _ABSENT)
    elif where == "form":
        found = request["form_lists" if param.is_list else "form"].get(param.key, _ABSENT)
    elif where == "file":
        group = request["files"].get(param.key)
        if group:
            return group if param.is_list else group[0]
        found = _ABSENT
    elif param.whole_body:
        found = _whole_body(param, ctx)
        if found is not _ABSENT:
            return found
    else:
        body = ctx.body()
        if body is _ABSENT:
            found = _ABSENT
        elif type(body) is not dict:
            if not any(e["loc"] == ["body"] for e in ctx.errors):
                validation.error(ctx.errors, ("body",), "Input should be a valid dictionary", "dict_type")
            return validation.INVALID
        else:
            found = body.get(param.key, _ABSENT)
    if found is _ABSENT:
        if param.default is REQUIRED:
            loc = ("body",) if param.whole_body else ("body", param.key) if where in ("form", "file") else (where, param.key)
            return validation.error(ctx.errors, loc, "Field required", "missing")
        return param.default
    return param.convert(found, ("body", param.key) if where == "form" else (where, param.key), ctx.errors)


def _bind(call: Call, ctx: _Context, solved: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    kwargs: Dict[str, Any] = {}
    failed = False
    for param in call.params:
        if param.where == "depends":
            value = solved[param.name]
        elif param.where == "request":
            value = ctx.request
        else:
            value = _lookup(param, ctx)
        if value is validation.INVALID:
            failed = True
        kwargs[param.name] = value
    return None if failed else kwargs


def _solve(call: Call, ctx: _Context) -> Any:
    if call.use_cache and call.fn in ctx.cache:
        return ctx.cache[call.fn]
    solved = {name: _solve(dependency, ctx) for name, dependency in call.dependencies} if call.dependencies else {}
    kwargs = _bind(call, ctx, solved)
    if kwargs is None:
        return validation.INVALID
    if call.style == "gen":
        value = ctx.stack.enter_context(contextlib.contextmanager(call.fn)(**kwargs))
    else:
        value = call.fn(**kwargs)
    if call.use_cache:
        ctx.cache[call.fn] = value
    return value


async def _solve_async(call: Call, ctx: _Context) -> Any:
    if call.use_cache and call.fn in ctx.cache:
        return ctx.cache[call.fn]
    solved = {}
    for p in call.params:
        if p.dependency is not None:
            solved[p.name] = await _solve_async(p.dependency, ctx)
    kwargs = _bind(call, ctx, solved)
    if kwargs is None:
        return validation.INVALID
    if call.style == "gen":
        value = await ctx.stack.enter_async_context(_InThread(contextlib.contextmanager(call.fn)(**kwargs)))
    elif call.style == "asyncgen":
        value = await ctx.stack.enter_async_context(contextlib.asynccontextmanager(call.fn)(**kwargs))
    elif call.style == "sync":
        value = await _in_thread(call.fn, **kwargs)
    else:
        value = call.fn(**kwargs)
        if inspect.isawaitable(value):
            value = await value
    if call.use_cache:
        ctx.cache[call.fn] = value
    return value


# --- sync code of routes that run on the event loop -----------------------------
# A route with an async part runs on the event loop; its sync functions (the
# handler, dependencies, the two halves of a generator dependency) run on a
# thread pool of our own instead, so one that blocks (a database driver, a file)
# holds up only itself, not every other async request.


# As many threads as the peers' pools have: the loop's default pool has
# only a few more than the cores, and a handful of slow database calls
# would queue every other route's sync parts behind them.
_SYNC_THREADS = 40
_sync_pool: Any = None


def _pool() -> Any:
    global _sync_pool
    if _sync_pool is None:
        from concurrent.futures import ThreadPoolExecutor

        _sync_pool = ThreadPoolExecutor(_SYNC_THREADS, thread_name_prefix="ombrel-sync")
    return _sync_pool


def _forget_pool() -> None:
    global _sync_pool
    _sync_pool = None  # a forked child has the parent's pool but none of its threads


os.register_at_fork(after_in_child=_forget_pool)


async def _in_thread(fn: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
    import asyncio

    run = contextvars.copy_context().run
    return await asyncio.get_running_loop().run_in_executor(_pool(), functools.partial(run, fn, *args, **kwargs))


class _InThread:
    """A sync context manager entered and exited on the thread pool."""

    __slots__ = ("_manager",)

    def __init__(self, manager: Any) -> None:
        self._manager = manager

    async def __aenter__(self) -> Any:
        return await _in_thread(self._manager.__enter__)

    async def __aexit__(self, *exc: Any) -> Any:
        return await _in_thread(self._manager.__exit__, *exc)


def _raw(status: int, body: bytes, content_type: str, headers: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    fields = {"content-type": content_type}
    if headers:
        fields.update(headers)
    return {"body": body, "status": status, "headers": fields}


def _validation_failed(errors: validation.Errors) -> Dict[str, Any]:
    return _raw(422, encoding.to_json_bytes({"detail": errors}), encoding.JSON_TYPE)


def _http_exception(exc: HTTPException) -> Any:
    from ombrel_framework._ombrel import http_error_to_response

    return http_error_to_response(exc.status, exc.detail, exc.headers)


class _Endpoint:
    """The request-dict handler the App calls for one typed route."""

    def __init__(self, route: TypedRoute, encode: Optional[Callable[[Any], encoding.Encoded]]) -> None:
        self.route = route
        self.call = route.call
        self.encode = encode
        self.uses_stack = any(c.style in ("gen", "asyncgen") for c in route.call.walk())
        self.is_async = route.call.needs_loop()

    def _shape(self, result: Any) -> Any:
        if isinstance(result, (Response, StreamingResponse)):
            return result
        try:
            body, content_type = self.encode(result) if self.encode is not None else encoding.undeclared(result)
        except (encoding.ResponseValidationError, TypeError, ValueError):
            _log.exception("%s: the result does not fit the declared response type", _label(self.call.fn))
            return _raw(500, b"Internal Server Error", encoding.TEXT_TYPE)
        return _raw(self.route.status, body, content_type)

    def _invoke(self, ctx: _Context, target: Callable[..., Any]) -> Any:
        call = self.call
        solved = {name: _solve(dependency, ctx) for name, dependency in call.dependencies} if call.dependencies else {}
        kwargs = _bind(self.call, ctx, solved)
        if ctx.errors or kwargs is None:
            return _validation_failed(ctx.errors)
        return self._shape(target(**kwargs))

    def __call__(self, request: Dict[str, Any]) -> Any:
        return self.handle(request, self.call.fn)

    def handle(self, request: Dict[str, Any], target: Callable[..., Any]) -> Any:
        """The response for `request`, `target` called with the bound
        values: an envelope dict, or a coroutine making one."""
        if self.is_async:
            return self._run_async(request, target)  # awaited on the event loop
        ctx = _Context(request)
        try:
            if not self.uses_stack:
                return self._invoke(ctx, target)
            # Code after a generator dependency's yield runs here when the
            # route fails; a response takes it past its last byte.
            with contextlib.ExitStack() as ctx.stack:
                return _after_response(self._invoke(ctx, target), ctx.stack)
            raise RuntimeError(f"{_label(self.call.fn)}: a dependency swallowed the route's exception")
        except HTTPException as exc:
            return _http_exception(exc)
        except _BadRequest as exc:
            return _raw(400, str(exc).encode(), encoding.TEXT_TYPE)

    async def _invoke_async(self, ctx: _Context, target: Callable[..., Any]) -> Any:
        solved = {}
        for p in self.call.params:
            if p.dependency is not None:
                solved[p.name] = await _solve_async(p.dependency, ctx)
        kwargs = _bind(self.call, ctx, solved)
        if ctx.errors or kwargs is None:
            return _validation_failed(ctx.errors)
        if self.call.style == "sync":
            result = await _in_thread(target, **kwargs)
        else:
            result = target(**kwargs)
        if inspect.isawaitable(result):
            result = await result
        return self._shape(result)

    async def _run_async(self, request: Dict[str, Any], target: Callable[..., Any]) -> Any:
        ctx = _Context(request)
        try:
            if not self.uses_stack:
                return await self._invoke_async(ctx, target)
            async with contextlib.AsyncExitStack() as ctx.stack:
                return _after_response(await self._invoke_async(ctx, target), ctx.stack)
            raise RuntimeError(f"{_label(self.call.fn)}: a dependency swallowed the route's exception")
        except HTTPException as exc:
            return _http_exception(exc)
        except _BadRequest as exc:
            return _raw(400, str(exc).encode(), encoding.TEXT_TYPE)


def _after_response(result: Any, stack: Any) -> Any:
    """The response, carrying the dependencies' cleanup with it: the code
    after their `yield` runs once the body's last byte is written (or the
    stream failed, or its client left: that exception reaches them).

    A whole body is sent as a one-piece stream of the same length, whose
    pull after that piece (made once the piece is written) runs the cleanup;
    a HEAD request, or a status without a body, closes it unread, which
    runs the cleanup too."""
    if isinstance(result, StreamingResponse):
        content: Any = result.content
        moved = stack.pop_all()  # the route's own `with` now has nothing to close
        if isinstance(moved, contextlib.AsyncExitStack) or hasattr(content, "__aiter__"):
            result.content = _AsyncStreamThenCleanup(content, moved)
        else:
            result.content = _StreamThenCleanup(content, moved)
        return result
    if type(result) is not dict and not isinstance(result, Response):
        return result
    body = result.get("body")
    if not isinstance(body, bytes):
        return result
    headers = {k: v for k, v in (result.get("headers") or {}).items() if str(k).lower() != "content-length"}
    headers["content-length"] = str(len(body))
    moved = stack.pop_all()
    # Closed early, the body is still whole: the route succeeded, and the
    # cleanup runs as after a completed answer.
    if isinstance(moved, contextlib.AsyncExitStack):
        content = _AsyncStreamThenCleanup(_pieces(body), moved, whole=True)
    else:
        content = _StreamThenCleanup(_pieces(body), moved, whole=True)
    return StreamingResponse(content, status=result.get("status", 200), headers=headers)


def _pieces(body: bytes) -> List[bytes]:
    return [body] if body else []


class _StreamThenCleanup:
    """Iterates `content`, then closes `stack`: normally after the last
    piece; with the exception when the content fails; when the server closes
    it early (the client left), with GeneratorExit once a piece was taken,
    normally before any (HEAD, a status without a body) or for a `whole`
    body."""

    __slots__ = ("_iterator", "_stack", "_started", "_whole")

    def __init__(self, content: Any, stack: contextlib.ExitStack, whole: bool = False) -> None:
        self._iterator = iter(content)
        self._stack: Optional[contextlib.ExitStack] = stack
        self._started = False
        self._whole = whole

    def __iter__(self) -> "_StreamThenCleanup":
        return self

    def __next__(self) -> Any:
        if self._stack is None:
            raise StopIteration
        self._started = True
        try:
            return next(self._iterator)
        except StopIteration:
            stack, self._stack = self._stack, None
            stack.close()
            raise
        except BaseException as exc:
            stack, self._stack = self._stack, None
            _close_quietly(self._iterator)
            if stack.__exit__(type(exc), exc, exc.__traceback__):
                raise StopIteration from None
            raise

    def close(self) -> None:
        stack, self._stack = self._stack, None
        if stack is None:
            return
        try:
            _close_quietly(self._iterator)
        finally:
            if self._whole or not self._started:
                stack.close()
            else:
                left = GeneratorExit()
                stack.__exit__(GeneratorExit, left, None)


class _AsyncStreamThenCleanup:
    """_StreamThenCleanup for an async content or an AsyncExitStack, run on
    the event loop."""

    __slots__ = ("_iterator", "_stack", "_started", "_whole")

    def __init__(self, content: Any, stack: Any, whole: bool = False) -> None:
        self._iterator = content.__aiter__() if hasattr(content, "__aiter__") else iter(content)
        self._stack = stack
        self._started = False
        self._whole = whole

    def __aiter__(self) -> "_AsyncStreamThenCleanup":
        return self

    async def __anext__(self) -> Any:
        if self._stack is None:
            raise StopAsyncIteration
        self._started = True
        try:
            if hasattr(self._iterator, "__anext__"):
                return await self._iterator.__anext__()
            return next(self._iterator)
        except (StopAsyncIteration, StopIteration):
            stack, self._stack = self._stack, None
            await _shielded_exit(stack, None)
            raise StopAsyncIteration from None
        except BaseException as exc:
            stack, self._stack = self._stack, None
            await _aclose_quietly(self._iterator)
            if await _shielded_exit(stack, exc):
                raise StopAsyncIteration from None
            raise

    async def aclose(self) -> None:
        if self._stack is None:
            return
        # First the content. It may still be finishing a pull that is being
        # cancelled: "already running" leaves the stack for the next try.
        try:
            await _aclose_quietly(self._iterator)
        except RuntimeError as error:
            if "already running" in str(error):
                raise
            stack, self._stack = self._stack, None
            await _exit(stack, error)
            raise
        stack, self._stack = self._stack, None
        await _exit(stack, None if self._whole or not self._started else GeneratorExit())


async def _shielded_exit(stack: Any, exc: Optional[BaseException]) -> bool:
    # The body is all out (or failed): a client that leaves now cancels the
    # pull, which must not cut the cleanup short (a commit, a release).
    import asyncio

    return await asyncio.shield(_exit(stack, exc))


async def _exit(stack: Any, exc: Optional[BaseException]) -> bool:
    args = (None, None, None) if exc is None else (type(exc), exc, exc.__traceback__)
    if isinstance(stack, contextlib.AsyncExitStack):
        return bool(await stack.__aexit__(*args))
    return bool(stack.__exit__(*args))


async def _aclose_quietly(iterator: Any) -> None:
    aclose = getattr(iterator, "aclose", None)
    if aclose is not None:
        await aclose()
    else:
        _close_quietly(iterator)


def _close_quietly(iterator: Any) -> None:
    close = getattr(iterator, "close", None)
    if close is not None:
        close()


# --- registration ------------------------------------------------------------------


def _check_options(
    methods: Any, status: Any, tags: Any, summary: Any, description: Any
) -> tuple[List[str], int, List[str]]:
    if isinstance(methods, str) or not isinstance(methods, Sequence) or not methods:
        raise TypeError("methods must be a non-empty sequence of str")
    if not all(isinstance(m, str) for m in methods):
        raise TypeError("methods must be a non-empty sequence of str")
    if status is not None and (type(status) is not int or not 100 <= status <= 999):
        raise TypeError(f"status must be an int from 100 to 999 or None, not {status!r}")
    if tags is not None and (isinstance(tags, str) or not all(isinstance(t, str) for t in tags)):
        raise TypeError("tags must be a sequence of str or None")
    for name, value in (("summary", summary), ("description", description)):
        if value is not None and not isinstance(value, str):
            raise TypeError(f"{name} must be str or None, not {type(value).__name__}")
    return [m.upper() for m in methods], 200 if status is None else status, list(tags or [])


def make_endpoint(
    fn: Callable[..., Any],
    path: str,
    methods: List[str],
    *,
    status: int = 200,
    tags: Optional[List[str]] = None,
    summary: Optional[str] = None,
    description: Optional[str] = None,
    deprecated: bool = False,
    response_model: Any = None,
    is_method: bool = False,
) -> tuple[TypedRoute, "_Endpoint"]:
    call = compile_route(fn, path, methods, is_method)
    declared = response_model
    if declared is None:
        try:
            declared = typing.get_type_hints(fn).get("return")
        except Exception:
            declared = None
    if isinstance(declared, type) and issubclass(declared, (Response, StreamingResponse)):
        declared = None
    encode = encoding.encoder_for(declared, f"{_label(fn)}: return type")
    route = TypedRoute(path, methods, call, status, list(tags or []), summary, description, deprecated, declared)
    return route, _Endpoint(route, encode)


def route_decorator(
    app: Any,
    records: List[TypedRoute],
    methods: Any,
    path: str,
    status: Any,
    tags: Any,
    summary: Any,
    description: Any,
    deprecated: bool,
    response_model: Any,
) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """What `App.get(...)` and its siblings return: the decorator that
    registers a function as a typed route."""
    methods, status, tags = _check_options(methods, status, tags, summary, description)

    def decorate(fn: Callable[..., Any]) -> Callable[..., Any]:
        if not callable(fn):
            raise TypeError(f"a route handler must be callable, got {type(fn).__name__}")
        route, endpoint = make_endpoint(
            fn, path, methods, status=status, tags=tags, summary=summary, description=description,
            deprecated=deprecated, response_model=response_model)
        served = list(methods)
        if "GET" in served and "HEAD" not in served:
            served.append("HEAD")  # the server drops the body
        uploads = reads_form(route.call)
        for method in served:
            app._add_typed_route(method, path, endpoint, uploads=uploads)
        route.endpoints = {m: endpoint for m in served}
        records.append(route)
        return fn

    return decorate


# --- class-based APIs with validate=True ---------------------------------------------

_HTTP_METHOD_NAMES = ("get", "post", "put", "patch", "delete", "head", "options")
_current_request: contextvars.ContextVar[Dict[str, Any]] = contextvars.ContextVar("ombrel_class_request")

#: (class, method name) → the typed route record, for the OpenAPI 3.1 document.
CLASS_ROUTES: Dict[tuple[type, str], TypedRoute] = {}


def _class_route_methods(cls: type) -> Dict[str, tuple[str, str]]:
    """name → (HTTP method, path template) of each route method, found as
    the registry finds them."""
    found: Dict[str, tuple[str, str]] = {}
    for name, member in inspect.getmembers(cls):
        if name.startswith("_") or not callable(member):
            continue
        meta = getattr(member, "__ombrel_http_route__", None)
        if isinstance(meta, dict) and isinstance(meta.get("template"), str):
            method = meta.get("method")
            found[name] = (method.upper() if isinstance(method, str) else "GET", meta["template"])
    for name in _HTTP_METHOD_NAMES:
        if name not in found and any(name in k.__dict__ for k in cls.__mro__ if k is not object):
            found[name] = (name.upper(), "")
    return found


def bind_class_methods(cls: type, template: str) -> Callable[[Dict[str, Any], Callable[..., Any]], Any]:
    """Replaces each route method of `cls` by one whose parameters the typed
    binder fills, and returns the innermost middleware that hands it the
    request dict."""
    for name, (method, method_template) in _class_route_methods(cls).items():
        fn = inspect.getattr_static(cls, name)
        if isinstance(fn, (staticmethod, classmethod)):
            raise TypeError(f"{cls.__qualname__}.{name}: a validated route must be a plain method")
        path = method_template if method_template.startswith("/") else f"{template}/{method_template}"
        path = path.replace("[module]", "module").replace("[action]", "action")  # names, not parameters
        route, endpoint = make_endpoint(fn, path, [method], is_method=True)
        CLASS_ROUTES[(cls, name)] = route
        setattr(cls, name, _bound_method(fn, endpoint))

    def bind_request(request: Dict[str, Any], call_next: Callable[..., Any]) -> Any:
        token = _current_request.set(request)
        try:
            return call_next(request)
        finally:
            _current_request.reset(token)

    return bind_request


def _bound_method(fn: Callable[..., Any], endpoint: "_Endpoint") -> Callable[..., Any]:
    # Takes only self, so the registry binds nothing itself; the request is
    # read here, before an async method's coroutine leaves this thread.
    def method(self: Any) -> Any:
        return endpoint.handle(_current_request.get(), functools.partial(fn, self))

    method.__name__ = getattr(fn, "__name__", "method")
    method.__qualname__ = getattr(fn, "__qualname__", method.__name__)
    method.__doc__ = fn.__doc__
    meta = getattr(fn, "__ombrel_http_route__", None)
    if meta is not None:
        setattr(method, "__ombrel_http_route__", meta)
    return method


def openapi_document(app: Any, records: List[TypedRoute], title: str, version: str) -> Dict[str, Any]:
    from ombrel_framework.openapi import build_document

    return build_document(records, title, version)
