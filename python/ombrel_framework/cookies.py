"""Cookies: reading those a request carries, setting and deleting them on a
response.

    from ombrel_framework import cookies

    def handler(request):
        theme = cookies.parse(request).get("theme", "light")
        response = JSONResponse({"theme": theme})
        cookies.set_cookie(response, "seen", "1", max_age=3600)
        return response

`set_cookie` and `delete_cookie` add a ``set-cookie`` field to a response
envelope (a dict with "body", "status", "headers"), a response object of
`ombrel_framework.responses` or a StreamingResponse; several cookies give
several fields (the header's value becomes a list, one line each).
A name or value that would end the field or start another attribute
(";", ",", a blank, a quote, a control character...) raises ValueError
instead of being sent.
"""

from __future__ import annotations

import datetime as _datetime
import email.utils
import re
from typing import Any, Dict, Optional, Union

__all__ = ["parse", "set_cookie", "delete_cookie", "cookie_header"]

# RFC 6265 section 4.1.1: a name is an HTTP token, a value cookie-octets
# (optionally in double quotes).
_TOKEN = re.compile(r"^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$")
_COOKIE_OCTETS = re.compile(r"^[\x21\x23-\x2B\x2D-\x3A\x3C-\x5B\x5D-\x7E]*$")
# An attribute value (path, domain) may hold anything but ";" and controls.
_ATTRIBUTE = re.compile(r"^[\x20-\x3A\x3C-\x7E]*$")
_SAMESITE = {"lax": "Lax", "strict": "Strict", "none": "None"}
_EPOCH = _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)

Expires = Union[_datetime.datetime, int, float]


def parse(request: Any) -> Dict[str, str]:
    """The cookies of a request dict (or a "cookie" header's text) as a
    dict. Pairs without "=" or with an empty name are skipped, a quoted value
    is unquoted, and the first of two pairs with one name wins (a browser
    sends the most specific one first)."""
    if isinstance(request, str):
        header = request
    else:
        headers = request.get("headers") if isinstance(request, dict) else None
        header = headers.get("cookie", "") if isinstance(headers, dict) else ""
    found: Dict[str, str] = {}
    for pair in header.split(";"):
        name, equals, value = pair.partition("=")
        name = name.strip()
        if not equals or not name:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1]
        found.setdefault(name, value)
    return found


def cookie_header(
    name: str,
    value: str,
    *,
    max_age: Optional[int] = None,
    expires: Optional[Expires] = None,
    path: Optional[str] = "/",
    domain: Optional[str] = None,
    secure: bool = False,
    httponly: bool = True,
    samesite: Optional[str] = "lax",
) -> str:
    """The text of one ``set-cookie`` field; see `set_cookie`."""
    if not isinstance(name, str) or not _TOKEN.fullmatch(name):
        raise ValueError(f"a cookie name must be a non-empty HTTP token, not {name!r}")
    if not isinstance(value, str) or not _COOKIE_OCTETS.fullmatch(value):
        raise ValueError(
            f"cookie {name!r}: the value may not hold blanks, quotes, ',', ';', '\\\\' or control characters: {value!r}"
        )
    parts = [f"{name}={value}"]
    if max_age is not None:
        if isinstance(max_age, bool) or not isinstance(max_age, int):
            raise TypeError(f"max_age must be an int of seconds, not {type(max_age).__name__}")
        parts.append(f"Max-Age={max_age}")
    if expires is not None:
        parts.append(f"Expires={_http_date(expires)}")
    for attribute, given in (("Path", path), ("Domain", domain)):
        if given is None:
            continue
        if not isinstance(given, str) or not given or not _ATTRIBUTE.fullmatch(given):
            raise ValueError(f"cookie {name!r}: {attribute.lower()} may not hold ';' or control characters: {given!r}")
        parts.append(f"{attribute}={given}")
    if samesite is not None:
        same = _SAMESITE.get(str(samesite).lower())
        if same is None:
            raise ValueError(f"samesite must be 'lax', 'strict', 'none' or None, not {samesite!r}")
        if same == "None" and not secure:
            # Browsers drop a SameSite=None cookie that is not Secure.
            raise ValueError(f"cookie {name!r}: samesite='none' needs secure=True")
        parts.append(f"SameSite={same}")
    if secure:
        parts.append("Secure")
    if httponly:
        parts.append("HttpOnly")
    return "; ".join(parts)


def set_cookie(
    response: Any,
    name: str,
    value: str,
    *,
    max_age: Optional[int] = None,
    expires: Optional[Expires] = None,
    path: Optional[str] = "/",
    domain: Optional[str] = None,
    secure: bool = False,
    httponly: bool = True,
    samesite: Optional[str] = "lax",
) -> Any:
    """Adds a ``set-cookie`` field to `response` and returns it. `expires` is
    a datetime (naive means UTC) or seconds from now."""
    field = cookie_header(
        name, value, max_age=max_age, expires=expires, path=path, domain=domain, secure=secure,
        httponly=httponly, samesite=samesite,
    )
    add_header(response, "set-cookie", field)
    return response


def delete_cookie(
    response: Any,
    name: str,
    *,
    path: Optional[str] = "/",
    domain: Optional[str] = None,
    secure: bool = False,
    httponly: bool = True,
    samesite: Optional[str] = "lax",
) -> Any:
    """Tells the client to drop cookie `name` (set with the same path and domain)."""
    field = cookie_header(
        name, "", max_age=0, expires=_EPOCH, path=path, domain=domain, secure=secure, httponly=httponly,
        samesite=samesite,
    )
    add_header(response, "set-cookie", field)
    return response


def add_header(response: Any, name: str, value: str) -> None:
    """Adds a field to a response's headers, keeping those already there
    (a second value of one name makes the value a list)."""
    from ombrel_framework.responses import StreamingResponse

    headers: Any
    if isinstance(response, StreamingResponse):
        headers = response.headers
    elif isinstance(response, dict) and ("body" in response or "status" in response):
        headers = response.get("headers")
        if headers is None:
            headers = response["headers"] = {}
    else:
        raise TypeError(
            "a header can be added to a response envelope or response object, not "
            f"{type(response).__name__} (ombrel_framework.middleware.to_response makes one of any result)"
        )
    if not isinstance(headers, dict):
        raise TypeError(f"the response's headers must be a dict, not {type(headers).__name__}")
    key = next((existing for existing in headers if existing.lower() == name.lower()), name)
    earlier = headers.get(key)
    if earlier is None:
        headers[key] = value
    elif isinstance(earlier, list):
        earlier.append(value)
    else:
        headers[key] = [earlier, value]


def _http_date(expires: Expires) -> str:
    if isinstance(expires, _datetime.datetime):
        moment = expires if expires.tzinfo is not None else expires.replace(tzinfo=_datetime.timezone.utc)
        return email.utils.format_datetime(moment.astimezone(_datetime.timezone.utc), usegmt=True)
    if isinstance(expires, bool) or not isinstance(expires, (int, float)):
        raise TypeError(f"expires must be a datetime or seconds from now, not {type(expires).__name__}")
    import time

    return email.utils.formatdate(time.time() + expires, usegmt=True)
