"""Responses with their own status and headers, from any handler.

    from ombrel_framework.responses import JSONResponse, RedirectResponse

    def create(request):
        return JSONResponse({"id": 7}, status=201, headers={"Location": "/items/7"})

A response is a dict of the form every handler may return ("body" as raw
bytes, "status", "headers"), so plain `App.route` handlers, class-based
methods and typed routes all send it as it is.
"""

from __future__ import annotations

from typing import Any, Dict, Mapping, Optional

__all__ = ["HTMLResponse", "JSONResponse", "PlainTextResponse", "RedirectResponse", "Response"]


class Response(Dict[str, Any]):
    """`content` (bytes, or str sent as UTF-8) with `status` and `headers`;
    `media_type` becomes the content type unless `headers` names one."""

    media_type: Optional[str] = None
    charset = "utf-8"

    def __init__(
        self,
        content: Any = b"",
        status: int = 200,
        headers: Optional[Mapping[str, str]] = None,
        media_type: Optional[str] = None,
    ) -> None:
        if not isinstance(status, int) or isinstance(status, bool) or not 100 <= status <= 999:
            raise ValueError(f"status must be an int from 100 to 999, got {status!r}")
        fields = dict(headers or {})
        for name, value in fields.items():
            if not isinstance(name, str) or not isinstance(value, str):
                raise TypeError("headers must map str to str")
        media_type = media_type if media_type is not None else self.media_type
        if media_type is not None and not any(name.lower() == "content-type" for name in fields):
            if media_type.startswith("text/") and "charset=" not in media_type:
                media_type += f"; charset={self.charset}"
            fields["content-type"] = media_type
        super().__init__(body=self.render(content), status=status, headers=fields)

    def render(self, content: Any) -> bytes:
        if content is None:
            return b""
        if isinstance(content, (bytes, bytearray, memoryview)):
            return bytes(content)
        if isinstance(content, str):
            return content.encode(self.charset)
        raise TypeError(f"{type(self).__name__} content must be bytes or str, not {type(content).__name__}")

    @property
    def body(self) -> bytes:
        return self["body"]  # type: ignore[no-any-return]

    @property
    def status_code(self) -> int:
        return self["status"]  # type: ignore[no-any-return]

    @property
    def headers(self) -> Dict[str, str]:
        return self["headers"]  # type: ignore[no-any-return]


class JSONResponse(Response):
    """`content` as compact JSON (dataclasses, models, dates, UUIDs and
    Decimals included)."""

    media_type = "application/json"

    def render(self, content: Any) -> bytes:
        from ombrel_framework.encoding import to_json_bytes

        return to_json_bytes(content)


class HTMLResponse(Response):
    media_type = "text/html"


class PlainTextResponse(Response):
    media_type = "text/plain"


class RedirectResponse(Response):
    """An empty response sending the client to `url`."""

    def __init__(self, url: str, status: int = 307, headers: Optional[Mapping[str, str]] = None) -> None:
        fields = dict(headers or {})
        fields["location"] = url
        super().__init__(b"", status=status, headers=fields)
