"""Class-based APIs: route decorators for methods and a class decorator that
registers the class.

    from ombrel_framework.api import api, get, post

    @api("/users", version="v1", tags=["users"])
    class UsersModule:
        def __init__(self, request: dict) -> None:
            self.request = request

        @get("{user_id}")
        def show(self, user_id: int, verbose: bool = False) -> dict: ...

        @post("")
        def create(self, name: str, age: int) -> dict: ...

`App.mount_routes()` then serves every registered class. A method's
parameters are filled from the path parameters, then from the JSON body
(POST, PUT, PATCH) or the query, and converted by their type hints (int,
float, bool, str; Optional allowed). A method named after an HTTP method
(`get`, `post`, ...) is a route at the class path even without a decorator.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, Protocol, Sequence, TypeVar

from ombrel_framework._ombrel import register_route

__all__ = ["api", "route", "get", "post", "put", "patch", "delete", "ROUTE_ATTRIBUTE"]

# The attribute the native registry reads on each method.
ROUTE_ATTRIBUTE = "__ombrel_http_route__"

F = TypeVar("F", bound=Callable[..., Any])
C = TypeVar("C", bound=type)


def route(
    method: str,
    template: str,
    *,
    tags: Optional[Sequence[str]] = None,
    desc: Optional[str] = None,
    title: Optional[str] = None,
    deprecated: bool = False,
    uploads: bool = False,
) -> Callable[[F], F]:
    """Marks a method as a route: `method` is the HTTP method (any case),
    `template` its path, relative to the class path unless it starts with
    "/" ("[action]" stands for the method name without a trailing "Action").
    `tags` None takes the class's tags; `desc` and `title` document it.
    With `uploads=True` the body is read as a form: the request holds
    "form", "form_lists" and "files" (see App.route)."""

    meta: Dict[str, Any] = {"method": method, "template": template, "deprecated": deprecated}
    if uploads:
        meta["uploads"] = True
    if tags is not None:
        meta["tags"] = list(tags)
    if desc is not None:
        meta["desc"] = desc
    if title is not None:
        meta["title"] = title

    def decorate(function: F) -> F:
        setattr(function, ROUTE_ATTRIBUTE, dict(meta))
        return function

    return decorate


class MethodRoute(Protocol):
    """get, post, put, patch and delete: route() with the method filled in."""

    def __call__(
        self,
        template: str = "",
        *,
        tags: Optional[Sequence[str]] = None,
        desc: Optional[str] = None,
        title: Optional[str] = None,
        deprecated: bool = False,
        uploads: bool = False,
    ) -> Callable[[F], F]: ...


def _method_route(method: str) -> MethodRoute:
    def decorator(
        template: str = "",
        *,
        tags: Optional[Sequence[str]] = None,
        desc: Optional[str] = None,
        title: Optional[str] = None,
        deprecated: bool = False,
        uploads: bool = False,
    ) -> Callable[[F], F]:
        return route(method, template, tags=tags, desc=desc, title=title, deprecated=deprecated, uploads=uploads)

    decorator.__name__ = decorator.__qualname__ = method.lower()
    decorator.__doc__ = f"Marks a method as a {method} route at `template`; see route()."
    return decorator


get = _method_route("GET")
post = _method_route("POST")
put = _method_route("PUT")
patch = _method_route("PATCH")
delete = _method_route("DELETE")


def api(
    template: str,
    *,
    tags: Sequence[str] = (),
    desc: Optional[str] = None,
    title: Optional[str] = None,
    version: Optional[str] = None,
    deprecated: bool = False,
    middleware: Sequence[Any] = (),
    requires_permissions: bool = False,
    validate: bool = False,
) -> Callable[[C], C]:
    """Registers the decorated class as an API at `template` ("[module]"
    stands for the class name without a trailing "Module", lower-cased),
    under `version` when given ('/v1/...'). `middleware` runs around every
    route of the class, first outermost (see ombrel_framework.middleware).

    With `validate=True` the methods' parameters are bound like those of
    typed function routes (`App.get`, ...): models, `Query`/`Header`/`Body`,
    `Depends`, 422 with every error, results shaped by the return type."""

    def decorate(cls: C) -> C:
        layers = list(middleware)
        if validate:
            from ombrel_framework.typed_routes import bind_class_methods

            layers.append(bind_class_methods(cls, template))
        register_route(
            template,
            cls,
            tags=list(tags),
            desc=desc,
            title=title,
            version=version,
            deprecated=deprecated,
            middleware=layers,
            requires_permissions=requires_permissions,
        )
        return cls

    return decorate
