"""An App's lifecycle and what runs around every route: startup and
shutdown hooks, lifespan context managers, app-wide middleware, exception
handlers and signed sessions.

The native App keeps one `AppHooks` (made the first time one of
`app.lifespan`, `app.on_startup`, `app.on_shutdown`, `app.middleware`,
`app.exception_handler` or `app.sessions` is called) and asks it for a
`Run` each time it serves: `listen` starts one (the startup runs before the
port is bound) and stops it after the connections drained; a test client's
``with`` block does the same. An App that never calls those methods has no
hooks, and its requests take exactly the path they took before.

Order
-----
Startup: the `on_startup` hooks in registration order, then each lifespan
entered in registration order. Shutdown: the lifespans left in reverse
order, then the `on_shutdown` hooks in registration order. Async hooks and
async context managers run on the package's event loop
(`ombrel_framework.async_runtime`), the loop async handlers run on, so a
pool opened at startup is usable from every async handler.

Around a route, from the outside in: the session (loaded before, written
back after), the exception handlers, the app-wide middleware (first added
outermost), then the route itself (a class-based route runs its own
middleware inside). Static files, CORS preflights, the native 404 and
405 answers and WebSocket handshakes do not pass through middleware.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable
from typing import Any, Dict, List, Optional, Union

from ombrel_framework.middleware import CallNext, Request, _entry_point, _layer

__all__ = ["AppHooks", "Run"]

ExceptionKey = Union[type, int]

# The exception the last failed startup raised, so that the command line
# tells a startup that failed (exit status 3, not restarted) from other errors.
last_startup_failure: Optional[BaseException] = None


def _run_awaitable(value: Any) -> Any:
    """The value of `value`, awaited on the package's event loop when it is awaitable."""
    if not inspect.isawaitable(value):
        return value
    from ombrel_framework.async_runtime import submit

    return submit(value).result()


def _call(hook: Callable[..., Any], *args: Any) -> Any:
    return _run_awaitable(hook(*args))


def _check_callable(what: str, value: Any) -> None:
    if not callable(value):
        raise TypeError(f"{what} must be callable, not {type(value).__name__}")


class AppHooks:
    """What an App registered; see the module's documentation."""

    def __init__(self) -> None:
        self.lifespans: List[Callable[[Any], Any]] = []
        self.startup: List[Callable[[], Any]] = []
        self.shutdown: List[Callable[[], Any]] = []
        self.middleware: List[Any] = []
        self.exception_handlers: Dict[ExceptionKey, Callable[[Request, BaseException], Any]] = {}
        self.sessions: Any = None  # a sessions.SessionConfig
        # The run a test client's `with` block started; requests outside one
        # get a run whose startup never ran.
        self.direct: Optional[Run] = None

    # --- registration (the App's methods) ---------------------------------------

    def add_lifespan(self, factory: Callable[[Any], Any]) -> Callable[[Any], Any]:
        _check_callable("a lifespan factory", factory)
        self.lifespans.append(factory)
        return factory

    def add_startup(self, hook: Callable[[], Any]) -> Callable[[], Any]:
        _check_callable("a startup hook", hook)
        self.startup.append(hook)
        return hook

    def add_shutdown(self, hook: Callable[[], Any]) -> Callable[[], Any]:
        _check_callable("a shutdown hook", hook)
        self.shutdown.append(hook)
        return hook

    def add_middleware(self, middleware: Any) -> Any:
        _entry_point(middleware)  # refused now rather than on the first request
        self.middleware.append(middleware)
        return middleware

    def add_exception_handler(self, key: Any, handler: Any = None) -> Any:
        if isinstance(key, bool) or not (
            (isinstance(key, type) and issubclass(key, BaseException)) or isinstance(key, int)
        ):
            raise TypeError(f"exception_handler() takes an exception class or an int status, not {key!r}")
        if isinstance(key, int) and not 100 <= key <= 999:
            raise ValueError(f"a status must be from 100 to 999, not {key}")

        def register(handler: Callable[[Request, BaseException], Any]) -> Callable[[Request, BaseException], Any]:
            _check_callable("an exception handler", handler)
            self.exception_handlers[key] = handler
            return handler

        return register if handler is None else register(handler)

    def set_sessions(self, secret: Any, cookie: Any, max_age: Any, samesite: Any, https_only: bool) -> None:
        from ombrel_framework.sessions import SessionConfig

        self.sessions = SessionConfig(
            secret,
            cookie="session" if cookie is None else cookie,
            max_age=1209600 if max_age is None else max_age,
            samesite=samesite,
            https_only=https_only,
        )

    # --- runs ------------------------------------------------------------------------

    def start(self, app: Any) -> "Run":
        """A run whose startup ran: `listen` and the test client's `with`."""
        run = Run(self)
        run.start(app)
        return run

    def direct_run(self, app: Any) -> "Run":
        return self.direct if self.direct is not None else Run(self)


class Run:
    """One serving of an App: its lifespan state and the wrapping of its routes."""

    def __init__(self, hooks: AppHooks) -> None:
        self.hooks = hooks
        # The dict the lifespans yielded (merged), every request's
        # state["lifespan"]; None when the App has no lifespan.
        self.state: Optional[Dict[str, Any]] = None
        self._entered: List[Any] = []  # (exit callable) of each lifespan entered
        self._started = False
        self._handlers = dict(hooks.exception_handlers)
        self._middleware = list(hooks.middleware)
        self._sessions = hooks.sessions
        not_found = self._handlers.get(404)
        self.not_found: Optional[Callable[[Request], Any]] = (
            None if not_found is None else (lambda request: self._not_found(request, not_found))
        )

    def start(self, app: Any) -> None:
        try:
            for hook in self.hooks.startup:
                _call(hook)
            if self.hooks.lifespans:
                self.state = {}
            for factory in self.hooks.lifespans:
                self._enter(factory(app))
        except BaseException as error:
            global last_startup_failure
            last_startup_failure = error
            try:
                self._leave(type(error), error, error.__traceback__)
            except BaseException:
                pass  # the startup's own failure is the one to report
            raise
        self._started = True

    def stop(self) -> None:
        """Leaves the lifespans (in reverse), then runs the shutdown hooks;
        every one runs even when an earlier one raised (the first failure is
        raised at the end)."""
        if not self._started:
            return
        self._started = False
        failure: Optional[BaseException] = None
        try:
            self._leave(None, None, None)
        except BaseException as error:  # noqa: B902 - kept and raised after the hooks
            failure = error
        for hook in self.hooks.shutdown:
            try:
                _call(hook)
            except BaseException as error:
                failure = failure or error
        if failure is not None:
            raise failure

    def _enter(self, manager: Any) -> None:
        if hasattr(manager, "__aenter__"):
            value = _run_awaitable(manager.__aenter__())
            self._entered.append(lambda *exc: _run_awaitable(manager.__aexit__(*exc)))
        elif hasattr(manager, "__enter__"):
            value = manager.__enter__()
            self._entered.append(manager.__exit__)
        else:
            raise TypeError(
                f"a lifespan factory must return a context manager (async or sync), not {type(manager).__name__}"
            )
        if value is None:
            return
        if not isinstance(value, dict):
            raise TypeError(f"a lifespan yields a dict or nothing, not {type(value).__name__}")
        assert self.state is not None
        self.state.update(value)

    def _leave(self, *exc: Any) -> None:
        failure: Optional[BaseException] = None
        while self._entered:
            leave = self._entered.pop()
            try:
                leave(*exc)
            except BaseException as error:
                failure = failure or error
        if failure is not None:
            raise failure

    # --- around every route -------------------------------------------------------------

    def wrap(self, handler: CallNext) -> CallNext:
        """`handler` with the middleware, the exception handlers and the
        session around it; `handler` itself when there are none."""
        middleware = self._middleware
        handlers = self._handlers
        sessions = self._sessions
        if not middleware and not handlers and sessions is None:
            return handler

        # The chain is built once per route, not per request.
        inner = handler
        for entry in reversed([_entry_point(mw) for mw in middleware]):
            inner = _layer(entry, inner)

        def call(request: Request) -> Any:
            loaded = sessions.load(request) if sessions is not None else None
            try:
                result = inner(request)
            except Exception as error:
                result = self._answer(request, error)
                if inspect.isawaitable(result):  # an async exception handler: what it raises is not handled again
                    return self._settle(request, result, loaded)
            if inspect.isawaitable(result):
                return self._finish(request, result, loaded)
            if sessions is not None:
                result = sessions.save(request, result, loaded)
            return result

        return call

    async def _finish(self, request: Request, result: Any, loaded: Any) -> Any:
        try:
            value = await result
        except Exception as error:
            value = self._answer(request, error)
            if inspect.isawaitable(value):
                value = await value
        if self._sessions is not None:
            value = self._sessions.save(request, value, loaded)
        return value

    async def _settle(self, request: Request, result: Any, loaded: Any) -> Any:
        value = await result
        if self._sessions is not None:
            value = self._sessions.save(request, value, loaded)
        return value

    def _handler_for(self, error: BaseException) -> Optional[Callable[[Request, BaseException], Any]]:
        from ombrel_framework.http import HTTPException

        handlers = self._handlers
        if isinstance(error, HTTPException) and isinstance(error.status, int) and error.status in handlers:
            return handlers[error.status]
        for cls in type(error).__mro__:
            if cls in handlers:
                return handlers[cls]
        if not isinstance(error, HTTPException):
            return handlers.get(500)  # the error fallback's own answer
        return None

    def _answer(self, request: Request, error: Exception) -> Any:
        """What the handler registered for `error` answers; with none, the
        error goes on (to the framework's own answer). A handler that raises
        answers the framework's 500 for what it raised."""
        handler = self._handler_for(error)
        if handler is None:
            raise error
        return handler(request, error)

    def _not_found(self, request: Request, handler: Callable[[Request, BaseException], Any]) -> Any:
        from ombrel_framework.http import HTTPException

        return handler(request, HTTPException(404, "Not Found"))
