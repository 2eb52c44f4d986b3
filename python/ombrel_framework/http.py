"""HTTP errors that handlers raise to answer with a status.

A class-based handler (and an awaitable returned by a plain handler) that
raises `HTTPException` answers with the error response built from it:
``status`` is the status code, ``detail`` the body (a str is sent as text,
anything else as JSON) and ``headers`` extra response headers.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

__all__ = ["HTTPException"]


class HTTPException(Exception):
    """An HTTP-level failure answered with ``status``, ``detail`` and ``headers``.

    ``status`` is an int from 0 to 65535, ``detail`` any JSON-convertible
    value, and ``headers`` a dict of str to str (a new empty dict when not
    given). An exception whose attributes do not fit these rules is treated
    like any other exception: a 500 "handler error" response.
    """

    def __init__(
        self,
        status: int,
        detail: Any = None,
        headers: Optional[Dict[str, str]] = None,
    ) -> None:
        super().__init__(status, detail)
        self.status = status
        self.detail = detail
        self.headers: Dict[str, str] = {} if headers is None else headers

    def __str__(self) -> str:
        return f"{self.status}: {self.detail}"

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(status={self.status!r}, "
            f"detail={self.detail!r}, headers={self.headers!r})"
        )
