"""Typed routes' results as response bodies.

The declared type (``response_model=`` or the return annotation) decides
the JSON shape: the result is checked against it and only its fields are
sent, so a value that does not fit is a server error, never a response.
pydantic and msgspec types are checked and encoded by their own library.
Without a declared type, the result is encoded as it is: dataclasses,
TypedDicts, Structs and pydantic models as objects, a dict always as data.
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import enum
import json
import sys
import typing
import uuid
from typing import Any, Callable, Optional, Tuple

from ombrel_framework import validation
from ombrel_framework._ombrel import _encode_json  # type: ignore[attr-defined]  # private

__all__ = ["ResponseValidationError", "encoder_for", "to_json_bytes"]

JSON_TYPE = "application/json"
TEXT_TYPE = "text/plain; charset=utf-8"
BINARY_TYPE = "application/octet-stream"

Encoded = Tuple[bytes, str]


class ResponseValidationError(Exception):
    """A typed route's result does not fit its declared type."""


# Field names per dataclass type: dataclasses.fields() builds a new tuple
# on every call, and a result with nested dataclasses asks once per object.
_FIELD_NAMES: dict[type, Tuple[str, ...]] = {}


def _dataclass_fields(kind: type) -> Tuple[str, ...]:
    names = _FIELD_NAMES.get(kind)
    if names is None:
        names = _FIELD_NAMES[kind] = tuple(f.name for f in dataclasses.fields(kind))
    return names


def _default(value: Any) -> Any:
    kind = type(value)
    if kind in _FIELD_NAMES or dataclasses.is_dataclass(kind):
        return {name: getattr(value, name) for name in _dataclass_fields(kind)}
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time)):
        return value.isoformat()
    if isinstance(value, (uuid.UUID, decimal.Decimal)):
        return str(value)
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    library = validation.library_of(type(value))
    if library == "pydantic":
        return value.model_dump(mode="json")
    if library == "msgspec":
        return sys.modules["msgspec"].to_builtins(value)
    raise TypeError(f"Object of type {type(value).__name__} is not JSON serializable")


_encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"), default=_default, allow_nan=False).encode


def to_json_bytes(value: Any) -> bytes:
    # Written natively when it is plain data and dataclasses met before; the
    # same bytes as the json module's.
    written = _encode_json(value, _FIELD_NAMES)
    if written is not None:
        return written  # type: ignore[no-any-return]
    return _encode(value).encode()


def _undeclared(result: Any) -> Encoded:
    if isinstance(result, (bytes, bytearray)):
        return bytes(result), BINARY_TYPE
    return to_json_bytes(result), JSON_TYPE


def _mentions(tp: Any, library: str) -> bool:
    if validation.library_of(tp) == library:
        return True
    return any(_mentions(arg, library) for arg in typing.get_args(tp))


def _pydantic_encoder(tp: Any) -> Callable[[Any], Encoded]:
    pydantic = sys.modules["pydantic"]
    if isinstance(tp, type) and issubclass(tp, pydantic.BaseModel):
        def encode_model(result: Any) -> Encoded:
            if type(result) is not tp:
                try:
                    result = tp.model_validate(result, from_attributes=True)  # type: ignore[attr-defined]
                except pydantic.ValidationError as exc:
                    raise ResponseValidationError(str(exc)) from exc
            return result.model_dump_json().encode(), JSON_TYPE

        return encode_model
    adapter = pydantic.TypeAdapter(tp)

    def encode(result: Any) -> Encoded:
        try:
            checked = adapter.validate_python(result, from_attributes=True)
        except pydantic.ValidationError as exc:
            raise ResponseValidationError(str(exc)) from exc
        return adapter.dump_json(checked), JSON_TYPE

    return encode


def _msgspec_encoder(tp: Any) -> Callable[[Any], Encoded]:
    msgspec = sys.modules["msgspec"]
    json_encode = msgspec.json.Encoder().encode

    def encode(result: Any) -> Encoded:
        if type(result) is not tp:
            try:
                result = msgspec.convert(result, tp, from_attributes=True)
            except msgspec.ValidationError as exc:
                raise ResponseValidationError(str(exc)) from exc
        return json_encode(result), JSON_TYPE

    return encode


def _builtins(value: Any) -> Any:
    """A result as JSON-like data for checking against a declared type."""
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, dict):
        return {k: _builtins(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_builtins(v) for v in value]
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {name: _builtins(getattr(value, name)) for name in _dataclass_fields(type(value))}
    if isinstance(value, (_dt.datetime, _dt.date, _dt.time, uuid.UUID, decimal.Decimal, enum.Enum)):
        return _default(value)
    return value


def encoder_for(tp: Any, what: str) -> Optional[Callable[[Any], Encoded]]:
    """The encoder for results declared as `tp`; None when nothing is declared."""
    if tp is None or tp is type(None) or tp is typing.Any:
        return None
    if tp is str:
        def encode_text(result: Any) -> Encoded:
            if not isinstance(result, str):
                raise ResponseValidationError(f"expected str, got {type(result).__name__}")
            return result.encode(), TEXT_TYPE

        return encode_text
    if tp is bytes:
        def encode_bytes(result: Any) -> Encoded:
            if not isinstance(result, (bytes, bytearray)):
                raise ResponseValidationError(f"expected bytes, got {type(result).__name__}")
            return bytes(result), BINARY_TYPE

        return encode_bytes
    if _mentions(tp, "pydantic"):
        return _pydantic_encoder(tp)
    if _mentions(tp, "msgspec"):
        return _msgspec_encoder(tp)
    check = validation.converter_for(tp, what)
    dataclass_type = tp if isinstance(tp, type) and dataclasses.is_dataclass(tp) else None
    # `-> dict` takes any dict with str keys: checking its values changes nothing.
    any_dict = tp is dict or tp in (typing.Dict[str, typing.Any], dict[str, typing.Any])

    def encode(result: Any) -> Encoded:
        if type(result) is dataclass_type:
            return to_json_bytes(result), JSON_TYPE  # built by its own constructor
        if any_dict and type(result) is dict and all(type(key) is str for key in result):
            return to_json_bytes(result), JSON_TYPE
        errors: validation.Errors = []
        checked = check(_builtins(result), ("response",), errors)
        if checked is validation.INVALID:
            raise ResponseValidationError(json.dumps(errors))
        return to_json_bytes(checked), JSON_TYPE

    return encode


def undeclared(result: Any) -> Encoded:
    return _undeclared(result)
