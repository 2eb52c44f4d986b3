"""Signed cookie sessions: ``app.sessions(secret)`` gives every request a
dict, ``request["state"]["session"]``, kept in a cookie the client cannot
change.

The cookie holds the session as JSON (base64url), the time it was written
and an HMAC-SHA256 of both under the secret, compared in constant time. A
cookie that was tampered with, is older than `max_age` seconds or cannot be
decoded gives an empty session, never an error. A session that changed is
written back when the response goes out (an emptied one deletes the
cookie); one whose cookie would pass 4 KiB, which browsers drop silently,
answers 500 and says so on standard error instead.

The secret is never logged or shown; keep it out of the code, for instance
in the settings file as an environment reference.
"""

from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
import sys
import time
from typing import Any, Dict, Optional, Tuple

from ombrel_framework import cookies

__all__ = ["SessionConfig", "MAX_COOKIE_BYTES"]

# What browsers keep of one cookie (name, value and attributes).
MAX_COOKIE_BYTES = 4096
MIN_SECRET_BYTES = 32


def _b64encode(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def _b64decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _canonical(session: Dict[str, Any]) -> str:
    return json.dumps(session, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class SessionConfig:
    """How sessions are kept: see the module's documentation."""

    __slots__ = ("_key", "cookie", "max_age", "samesite", "https_only")

    def __init__(
        self, secret: Any, *, cookie: str = "session", max_age: int = 1209600, samesite: Optional[str] = "lax",
        https_only: bool = False,
    ) -> None:
        if isinstance(secret, str):
            key = secret.encode("utf-8")
        elif isinstance(secret, (bytes, bytearray)):
            key = bytes(secret)
        else:
            raise TypeError(f"the session secret must be str or bytes, not {type(secret).__name__}")
        if len(key) < MIN_SECRET_BYTES:
            raise ValueError(f"the session secret must be at least {MIN_SECRET_BYTES} bytes long")
        if isinstance(max_age, bool) or not isinstance(max_age, int) or max_age <= 0:
            raise ValueError(f"max_age must be a positive int of seconds, not {max_age!r}")
        # The attributes are checked once here, by building a field.
        cookies.cookie_header(cookie, "x", max_age=max_age, samesite=samesite, secure=https_only)
        self._key = key
        self.cookie = cookie
        self.max_age = max_age
        self.samesite = samesite
        self.https_only = https_only

    def __repr__(self) -> str:
        return f"SessionConfig(cookie={self.cookie!r}, max_age={self.max_age}, secret=<hidden>)"

    def _signature(self, signed: str) -> bytes:
        return hmac.new(self._key, signed.encode("ascii"), hashlib.sha256).digest()

    def encode(self, session: Dict[str, Any], now: Optional[float] = None) -> str:
        """The cookie value for `session`, signed at `now` (seconds)."""
        signed = f"{_b64encode(_canonical(session).encode('utf-8'))}.{int(time.time() if now is None else now)}"
        return f"{signed}.{_b64encode(self._signature(signed))}"

    def decode(self, value: str, now: Optional[float] = None) -> Optional[Dict[str, Any]]:
        """The session a cookie value holds; None when it is not one we
        signed, has expired or cannot be read."""
        read = self._read(value, now)
        return None if read is None else read[0]

    def _read(self, value: str, now: Optional[float] = None) -> Optional[Tuple[Dict[str, Any], str]]:
        """The session and its JSON text as signed (the canonical form
        `encode` wrote), or None."""
        payload, _, rest = value.partition(".")
        stamp, _, signature = rest.partition(".")
        if not payload or not stamp.isdigit() or not signature:
            return None
        try:
            given = _b64decode(signature)
        except (binascii.Error, ValueError):
            return None
        if not hmac.compare_digest(given, self._signature(f"{payload}.{stamp}")):
            return None
        if (time.time() if now is None else now) - int(stamp) > self.max_age:
            return None
        try:
            text = _b64decode(payload).decode("utf-8")
            session = json.loads(text)
        except (binascii.Error, ValueError):
            return None
        return (session, text) if isinstance(session, dict) else None

    # --- around a route (see ombrel_framework.lifecycle) -------------------------------

    def load(self, request: Dict[str, Any]) -> Optional[str]:
        """Puts the request's session in its state; the session's text as
        loaded (None when there was none), to tell whether it changed."""
        value = cookies.parse(request).get(self.cookie)
        read = self._read(value) if value else None
        state = request.get("state")
        if not isinstance(state, dict):
            state = request["state"] = {}
        state["session"] = read[0] if read is not None else {}
        # What we signed is the canonical text already: no second encoding.
        return read[1] if read is not None and read[0] else None

    def save(self, request: Dict[str, Any], result: Any, loaded: Optional[str]) -> Any:
        """`result` with the session's cookie when the session changed."""
        state = request.get("state")
        session = state.get("session") if isinstance(state, dict) else None
        current = _canonical(session) if isinstance(session, dict) and session else None
        if current == loaded:
            return result
        from ombrel_framework.middleware import to_response

        response = to_response(result)
        if current is None:
            return cookies.delete_cookie(
                response, self.cookie, secure=self.https_only, samesite=self.samesite
            )
        field, size = self._field(session)  # type: ignore[arg-type]
        if size > MAX_COOKIE_BYTES:
            _say(
                f"ombrel: the session cookie would be {size} bytes, over the {MAX_COOKIE_BYTES} browsers keep; "
                "answering 500 (keep less in the session)"
            )
            from ombrel_framework.responses import PlainTextResponse

            return PlainTextResponse("Internal Server Error", status=500)
        cookies.add_header(response, "set-cookie", field)
        return response

    def _field(self, session: Dict[str, Any]) -> Tuple[str, int]:
        field = cookies.cookie_header(
            self.cookie, self.encode(session), max_age=self.max_age, secure=self.https_only, samesite=self.samesite,
        )
        return field, len(field.encode("ascii"))


def _say(text: str) -> None:
    try:
        print(text, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass
