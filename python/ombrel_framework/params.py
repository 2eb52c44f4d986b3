"""Where a typed route's parameter comes from, and what it depends on.

    from typing import Annotated
    from ombrel_framework import App, Body, Depends, Header, Query

    @app.get("/items")
    def items(q: Annotated[str | None, Query(alias="search")] = None,
              user_agent: Annotated[str, Header()] = "",
              db: Annotated[Db, Depends(get_db)] = None): ...

A marker goes in `Annotated[...]` or stands as the default value
(``q: str = Query("x", alias="search")``); without one, a parameter named in
the path is a path parameter, a model is the JSON body, and any other comes
from the query (GET, HEAD, DELETE) or from the JSON body's key of its name.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, TypedDict

__all__ = ["Body", "Cookie", "Depends", "Header", "Path", "Query", "Request", "Source"]


class _Missing:
    def __repr__(self) -> str:
        return "<required>"


#: The default of a marker whose parameter must be given.
REQUIRED: Any = _Missing()


class Source:
    """A parameter's source; `default` applies when the request lacks it."""

    where = ""

    def __init__(
        self,
        default: Any = REQUIRED,
        *,
        alias: Optional[str] = None,
        description: Optional[str] = None,
        examples: Optional[list[Any]] = None,
        deprecated: bool = False,
    ) -> None:
        if alias is not None and not isinstance(alias, str):
            raise TypeError(f"alias must be str or None, not {type(alias).__name__}")
        self.default = default
        self.alias = alias
        self.description = description
        self.examples = examples
        self.deprecated = deprecated

    def __repr__(self) -> str:
        return f"{type(self).__name__}(alias={self.alias!r})"


class Path(Source):
    """A path parameter (the default for names that appear in the path)."""

    where = "path"


class Query(Source):
    """A query parameter; `alias` is the key in the query string."""

    where = "query"


class Header(Source):
    """A request header: the parameter's name with "_" read as "-", matched in
    any letter case (or `alias`)."""

    where = "header"


class Cookie(Source):
    """A request cookie named like the parameter (or `alias`), read from the
    "cookie" header."""

    where = "cookie"


class Body(Source):
    """The JSON body, or with `embed=True` its key named like the parameter
    (or `alias`) even when it is the only body parameter."""

    where = "body"

    def __init__(self, default: Any = REQUIRED, *, embed: bool = False, **kwargs: Any) -> None:
        super().__init__(default, **kwargs)
        self.embed = embed


class Form(Source):
    """A form field (urlencoded or multipart) named like the parameter (or
    `alias`); a route with one reads its body as a form."""

    where = "form"


class File(Source):
    """An uploaded file named like the parameter (or `alias`), for a
    parameter annotated `UploadFile` or `list[UploadFile]` (which need no
    marker); a route with one reads its body as a form."""

    where = "file"


class Depends:
    """The value of `dependency` called for the request: its own parameters
    are bound like a route's. It runs once per request however many
    parameters ask for it (unless `use_cache=False`). A generator's code
    after its `yield` runs once the response is done; an exception of the
    route reaches it at the `yield`."""

    def __init__(self, dependency: Callable[..., Any], *, use_cache: bool = True) -> None:
        if not callable(dependency):
            raise TypeError(f"Depends() needs a callable, got {type(dependency).__name__}")
        self.dependency = dependency
        self.use_cache = use_cache

    def __repr__(self) -> str:
        return f"Depends({getattr(self.dependency, '__qualname__', self.dependency)!r})"


class Request(TypedDict, total=False):
    """The request dict a handler receives. A typed route's parameter named
    `request`, or annotated with this type, gets it whole."""

    method: str
    path: str
    body: str
    headers: Dict[str, str]
    params: Dict[str, str]
    query: Dict[str, str]
    state: Dict[str, Any]
    body_bytes: bytes
    query_string: str
