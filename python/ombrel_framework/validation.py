"""Converters from request values to annotated Python types.

A converter is made once per parameter, when the route is registered, and
called per request as ``convert(value, loc, errors)``: it returns the
converted value, or `INVALID` after appending one error per wrong value to
`errors` (``{"loc": [...], "msg": ..., "type": ...}``, the 422 detail shape).
Values are text (path, query, headers) or decoded JSON (body); text is parsed
by the target type, so ``"5"`` fits an int wherever it comes from.

Dataclasses and TypedDicts are validated here, field by field, with every
error reported; a whole body of one is read natively from a plan made here
(`native_plan`), whose every value that is not the plain case goes to the
converters below. `msgspec.Struct` and pydantic models are validated by
their own library (msgspec stops at the first error).
"""

from __future__ import annotations

import dataclasses
import datetime as _dt
import decimal
import enum
import math
import re
import sys
import types
import typing
import uuid
from typing import Any, Callable, Dict, List, Optional

__all__ = [
    "INVALID",
    "Converter",
    "UnsupportedAnnotation",
    "converter_for",
    "error",
    "is_model",
    "library_of",
    "msgspec_errors",
    "pydantic_errors",
]

Errors = List[Dict[str, Any]]
Converter = Callable[[Any, tuple, Errors], Any]


class _Invalid:
    def __repr__(self) -> str:
        return "INVALID"


#: What a converter returns for a value it rejected (the errors say why).
INVALID: Any = _Invalid()

_NONE_TYPES = (type(None), None)


class UnsupportedAnnotation(TypeError):
    """An annotation no converter handles; the route's registration names
    the function and the parameter."""


def error(errors: Errors, loc: tuple, msg: str, kind: str) -> Any:
    errors.append({"loc": list(loc), "msg": msg, "type": kind})
    return INVALID


# --- model libraries, when installed ----------------------------------------------


def _msgspec() -> Any:
    return sys.modules.get("msgspec")


def _pydantic() -> Any:
    return sys.modules.get("pydantic")


def library_of(tp: Any) -> Optional[str]:
    """"msgspec" or "pydantic" for a model class of that library (already
    imported by the application: a class of it exists only then)."""
    if not isinstance(tp, type):
        return None
    msgspec = _msgspec()
    if msgspec is not None and issubclass(tp, msgspec.Struct):
        return "msgspec"
    pydantic = _pydantic()
    if pydantic is not None and issubclass(tp, pydantic.BaseModel):
        return "pydantic"
    return None


def is_typeddict(tp: Any) -> bool:
    return isinstance(tp, type) and issubclass(tp, dict) and hasattr(tp, "__total__")


def is_model(tp: Any) -> bool:
    """A type read as a whole JSON object: a dataclass, a TypedDict, a
    msgspec Struct or a pydantic model."""
    return (
        (isinstance(tp, type) and dataclasses.is_dataclass(tp))
        or is_typeddict(tp)
        or library_of(tp) is not None
    )


def msgspec_errors(exc: Exception, loc: tuple) -> Errors:
    """The one error msgspec reports, its "$.a[0].b" path turned into a loc."""
    text = str(exc)
    path: list[Any] = []
    match = re.search(r" - at `\$(.*)`$", text)
    if match:
        text = text[: match.start()]
        for key, index in re.findall(r"\.([^.\[]+)|\[(\d+)\]", match.group(1)):
            path.append(int(index) if index else key)
    return [{"loc": [*loc, *path], "msg": text, "type": "validation_error"}]


def pydantic_errors(exc: Any, loc: tuple) -> Errors:
    return [
        {"loc": [*loc, *e["loc"]], "msg": e["msg"], "type": e["type"]}
        for e in exc.errors(include_url=False)
    ]


# --- scalars --------------------------------------------------------------------

_INT_TEXT = re.compile(r"[+-]?\d+\Z")
_TRUE = frozenset({"true", "1", "yes", "on"})
_FALSE = frozenset({"false", "0", "no", "off"})


def _convert_str(value: Any, loc: tuple, errors: Errors) -> Any:
    if type(value) is str:
        return value
    return error(errors, loc, "Input should be a valid string", "string_type")


def _convert_int(value: Any, loc: tuple, errors: Errors) -> Any:
    kind = type(value)
    if kind is int:
        return value
    if kind is str:
        text = value.strip()
        if _INT_TEXT.match(text):
            return int(text)
        return error(errors, loc, "Input should be a valid integer, unable to parse string as an integer", "int_parsing")
    if kind is float and value.is_integer():
        return int(value)
    if kind is float:
        return error(errors, loc, "Input should be a valid integer, got a number with a fractional part", "int_from_float")
    return error(errors, loc, "Input should be a valid integer", "int_type")


def _convert_float(value: Any, loc: tuple, errors: Errors) -> Any:
    kind = type(value)
    if kind is float or kind is int:
        return float(value)
    if kind is str:
        try:
            number = float(value)
        except ValueError:
            number = math.nan
        if math.isfinite(number):
            return number
        return error(errors, loc, "Input should be a valid number, unable to parse string as a number", "float_parsing")
    return error(errors, loc, "Input should be a valid number", "float_type")


def _convert_bool(value: Any, loc: tuple, errors: Errors) -> Any:
    kind = type(value)
    if kind is bool:
        return value
    if kind is str:
        text = value.lower()
        if text in _TRUE:
            return True
        if text in _FALSE:
            return False
        return error(errors, loc, "Input should be a valid boolean, unable to interpret input", "bool_parsing")
    if kind is int and value in (0, 1):
        return value == 1
    return error(errors, loc, "Input should be a valid boolean", "bool_type")


def _text_parser(parse: Callable[[str], Any], what: str, kind: str) -> Converter:
    message = f"Input should be a valid {what}"

    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if type(value) is str:
            try:
                return parse(value)
            except (ValueError, ArithmeticError):
                pass
        return error(errors, loc, message, kind)

    return convert


def _parse_datetime(text: str) -> _dt.datetime:
    if text.endswith(("Z", "z")):  # fromisoformat takes it only from 3.11
        text = text[:-1] + "+00:00"
    return _dt.datetime.fromisoformat(text)


def _parse_decimal(text: str) -> decimal.Decimal:
    number = decimal.Decimal(text)
    if not number.is_finite():
        raise ValueError(text)
    return number


def _convert_decimal(value: Any, loc: tuple, errors: Errors) -> Any:
    if type(value) in (int, float):
        value = str(value)
    return _decimal_text(value, loc, errors)


_decimal_text = _text_parser(_parse_decimal, "decimal", "decimal_parsing")

_SCALARS: Dict[Any, Converter] = {
    str: _convert_str,
    int: _convert_int,
    float: _convert_float,
    bool: _convert_bool,
    _dt.datetime: _text_parser(_parse_datetime, "datetime", "datetime_parsing"),
    _dt.date: _text_parser(_dt.date.fromisoformat, "date", "date_parsing"),
    _dt.time: _text_parser(_dt.time.fromisoformat, "time", "time_parsing"),
    uuid.UUID: _text_parser(uuid.UUID, "UUID", "uuid_parsing"),
    decimal.Decimal: _convert_decimal,
}


def _passthrough(value: Any, loc: tuple, errors: Errors) -> Any:
    return value


# --- composite types ----------------------------------------------------------------


def _optional(inner: Converter) -> Converter:
    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if value is None:
            return None
        return inner(value, loc, errors)

    return convert


def _union(members: list[Converter]) -> Converter:
    # The first member that takes the value wins; all members' errors are
    # reported when none does.
    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        collected: Errors = []
        for member in members:
            result = member(value, loc, collected)
            if result is not INVALID:
                return result
        errors.extend(collected)
        return INVALID

    return convert


def _literal(values: tuple) -> Converter:
    choices = [(v, _SCALARS.get(type(v), _passthrough)) for v in values]
    expected = " or ".join(repr(v) for v in values)

    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        for wanted, parse in choices:
            candidate = parse(value, loc, [])
            if candidate is not INVALID and candidate == wanted and type(candidate) is type(wanted):
                return wanted
        return error(errors, loc, f"Input should be {expected}", "literal_error")

    return convert


def _enum(cls: type[enum.Enum]) -> Converter:
    members = list(cls)
    expected = ", ".join(repr(m.value) for m in members)
    by_text = {str(m.value): m for m in members}

    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if isinstance(value, cls):
            return value
        try:
            return cls(value)
        except (ValueError, TypeError):
            pass
        if type(value) is str and value in by_text:
            return by_text[value]
        return error(errors, loc, f"Input should be {expected}", "enum")

    return convert


def _list(item: Converter) -> Converter:
    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if type(value) is not list:
            return error(errors, loc, "Input should be a valid list", "list_type")
        out = []
        failed = False
        for index, element in enumerate(value):
            converted = item(element, loc + (index,), errors)
            if converted is INVALID:
                failed = True
            out.append(converted)
        return INVALID if failed else out

    return convert


def _dict(key: Converter, item: Converter) -> Converter:
    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if type(value) is not dict:
            return error(errors, loc, "Input should be a valid dictionary", "dict_type")
        out = {}
        failed = False
        for name, element in value.items():
            k = key(name, (*loc, name), errors)
            v = item(element, (*loc, name), errors)
            if k is INVALID or v is INVALID:
                failed = True
            else:
                out[k] = v
        return INVALID if failed else out

    return convert


# --- models validated here -------------------------------------------------------


@dataclasses.dataclass
class _Field:
    name: str
    convert: Converter
    required: bool
    default: Any = None
    factory: Optional[Callable[[], Any]] = None


def _object_converter(fields: list[_Field], build: Callable[[Dict[str, Any]], Any]) -> Converter:
    # One flat tuple per field, read in the loop below: attribute reads of a
    # _Field cost more than the conversion of a short string.
    plan = [(f.name, (f.name,), f.convert, f.required, f.default, f.factory) for f in fields]

    def convert(value: Any, loc: tuple, errors: Errors) -> Any:
        if type(value) is not dict:
            return error(errors, loc, "Input should be a valid dictionary or object", "model_type")
        kwargs: Dict[str, Any] = {}
        failed = False
        for name, key, convert_field, required, default, factory in plan:
            found = value.get(name, _OMIT)
            if found is not _OMIT:
                converted = convert_field(found, loc + key, errors)
                if converted is INVALID:
                    failed = True
                kwargs[name] = converted
            elif required:
                error(errors, loc + key, "Field required", "missing")
                failed = True
            elif factory is not None:
                kwargs[name] = factory()
            elif default is not _OMIT:
                kwargs[name] = default
        return INVALID if failed else build(kwargs)

    return convert


_OMIT: Any = object()


def _hints(cls: type) -> Dict[str, Any]:
    try:
        return typing.get_type_hints(cls, include_extras=True)
    except Exception as exc:
        raise UnsupportedAnnotation(f"{cls.__qualname__}: cannot resolve its annotations: {exc}") from None


def _dataclass(cls: type, seen: Dict[Any, Converter]) -> Converter:
    fields: list[_Field] = []
    slot: list[Converter] = []
    seen[cls] = lambda value, loc, errors: slot[0](value, loc, errors)  # recursive models
    hints = _hints(cls)
    for f in dataclasses.fields(cls):
        if not f.init:
            continue
        convert = _converter(hints.get(f.name, Any), seen, f"field {f.name!r} of {cls.__qualname__}")
        if f.default is not dataclasses.MISSING:
            fields.append(_Field(f.name, convert, False, f.default))
        elif f.default_factory is not dataclasses.MISSING:
            fields.append(_Field(f.name, convert, False, factory=f.default_factory))
        else:
            fields.append(_Field(f.name, convert, True))
    slot.append(_object_converter(fields, lambda kwargs: cls(**kwargs)))
    seen[cls] = slot[0]
    return slot[0]


def _typeddict(cls: type, seen: Dict[Any, Converter]) -> Converter:
    slot: list[Converter] = []
    seen[cls] = lambda value, loc, errors: slot[0](value, loc, errors)
    required: frozenset[str] = getattr(cls, "__required_keys__", frozenset())
    fields = [
        _Field(name, _converter(hint, seen, f"key {name!r} of {cls.__qualname__}"), name in required, _OMIT)
        for name, hint in _hints(cls).items()
    ]
    slot.append(_object_converter(fields, dict))
    seen[cls] = slot[0]
    return slot[0]


def _library_model(cls: type, library: str) -> Converter:
    if library == "msgspec":
        msgspec = _msgspec()

        def convert_struct(value: Any, loc: tuple, errors: Errors) -> Any:
            try:
                return msgspec.convert(value, cls)
            except msgspec.ValidationError as exc:
                errors.extend(msgspec_errors(exc, loc))
                return INVALID

        return convert_struct

    pydantic = _pydantic()

    def convert_model(value: Any, loc: tuple, errors: Errors) -> Any:
        try:
            return cls.model_validate(value)  # type: ignore[attr-defined]
        except pydantic.ValidationError as exc:
            errors.extend(pydantic_errors(exc, loc))
            return INVALID

    return convert_model


# --- the dispatch on annotations -------------------------------------------------


def _strip_annotated(tp: Any) -> Any:
    while typing.get_origin(tp) is typing.Annotated:
        tp = typing.get_args(tp)[0]
    return tp


def _is_union(origin: Any) -> bool:
    return origin is typing.Union or (hasattr(types, "UnionType") and origin is types.UnionType)


def _converter(tp: Any, seen: Dict[Any, Converter], what: str) -> Converter:
    tp = _strip_annotated(tp)
    if tp is Any or tp is object:
        return _passthrough
    if tp in _NONE_TYPES:
        return lambda value, loc, errors: value if value is None else error(
            errors, loc, "Input should be None", "none_required"
        )
    try:
        found = seen.get(tp)
    except TypeError:  # an unhashable annotation
        found = None
    if found is not None:
        return found
    scalar = _SCALARS.get(tp)
    if scalar is not None:
        return scalar
    origin = typing.get_origin(tp)
    args = typing.get_args(tp)
    if _is_union(origin):
        members = [a for a in args if a not in _NONE_TYPES]
        inner = (
            _converter(members[0], seen, what)
            if len(members) == 1
            else _union([_converter(m, seen, what) for m in members])
        )
        return _optional(inner) if len(members) < len(args) else inner
    if origin is typing.Literal:
        return _literal(args)
    if origin in (list, typing.List) or tp is list:
        return _list(_converter(args[0] if args else Any, seen, what))
    if origin in (dict, typing.Dict) or tp is dict:
        key, value = args if args else (str, Any)
        return _dict(_converter(key, seen, what), _converter(value, seen, what))
    if isinstance(tp, type):
        if issubclass(tp, enum.Enum):
            return _enum(tp)
        library = library_of(tp)
        if library is not None:
            return _library_model(tp, library)
        if dataclasses.is_dataclass(tp):
            return _dataclass(tp, seen)
        if is_typeddict(tp):
            return _typeddict(tp, seen)
    raise UnsupportedAnnotation(f"{what}: unsupported annotation {tp!r}")


def converter_for(tp: Any, what: str) -> Converter:
    """The converter of annotation `tp`; UnsupportedAnnotation (a TypeError
    whose text starts with `what`) when no converter handles it."""
    return _converter(tp, {}, what)


def list_item_type(tp: Any) -> Optional[Any]:
    """For `list[X]` (possibly Optional), X; None for any other annotation.
    A list parameter reads every value of a repeated query key."""
    tp = _strip_annotated(tp)
    if _is_union(typing.get_origin(tp)):
        members = [a for a in typing.get_args(tp) if a not in _NONE_TYPES]
        if len(members) != 1:
            return None
        tp = _strip_annotated(members[0])
    if tp is list:
        return Any
    if typing.get_origin(tp) in (list, typing.List):
        args = typing.get_args(tp)
        return args[0] if args else Any
    return None


def admits_none(tp: Any) -> bool:
    tp = _strip_annotated(tp)
    if tp in _NONE_TYPES or tp is Any:
        return True
    return _is_union(typing.get_origin(tp)) and any(a in _NONE_TYPES for a in typing.get_args(tp))


# --- plans for the native reader ---------------------------------------------------
# A dataclass or TypedDict body is read natively (_ombrel._decode_model) from a
# plan made here once: nested tuples (kind, converter, ...) whose converter is
# the node's Python converter, which the reader hands every value that is not
# the plain case, so both paths answer alike. Models whose values keep the
# order of the request's keys (Any, dict) or come from a model library are
# left to the Python path.

_K_STR, _K_INT, _K_FLOAT, _K_BOOL, _K_OPTIONAL, _K_LIST, _K_OBJECT, _K_PYTHON = range(8)
_PLAIN_KINDS = {str: _K_STR, int: _K_INT, float: _K_FLOAT, bool: _K_BOOL}


class _NoPlan(Exception):
    pass


def native_plan(tp: Any) -> Optional[tuple]:
    """The native reader's plan for model `tp`, or None when only the
    Python path reads it."""
    try:
        return _plan(tp, set())
    except (_NoPlan, UnsupportedAnnotation):
        return None


def _plan(tp: Any, active: set) -> tuple:
    tp = _strip_annotated(tp)
    kind = _PLAIN_KINDS.get(tp)
    if kind is not None:
        return (kind, _converter(tp, {}, "plan"))
    origin = typing.get_origin(tp)
    args = typing.get_args(tp)
    if _is_union(origin):
        members = [a for a in args if a not in _NONE_TYPES]
        if len(members) == 1 and len(members) < len(args):
            return (_K_OPTIONAL, _converter(tp, {}, "plan"), _plan(members[0], active))
    elif origin in (list, typing.List) and args:
        return (_K_LIST, _converter(tp, {}, "plan"), _plan(args[0], active))
    elif isinstance(tp, type) and (dataclasses.is_dataclass(tp) or is_typeddict(tp)):
        if tp in active or library_of(tp) is not None:
            raise _NoPlan  # recursive models stay with the Python path
        active.add(tp)
        hints = _hints(tp)
        fields: list[tuple[str, tuple, bool, Any, Any]] = []
        if is_typeddict(tp):
            required: frozenset[str] = getattr(tp, "__required_keys__", frozenset())
            for name, hint in hints.items():
                fields.append((name, _plan(hint, active), name in required, _OMIT, None))
            built: Any = dict
        else:
            for f in dataclasses.fields(tp):
                if not f.init:
                    continue
                node = _plan(hints.get(f.name, Any), active)
                if f.default is not dataclasses.MISSING:
                    fields.append((f.name, node, False, f.default, None))
                elif f.default_factory is not dataclasses.MISSING:
                    fields.append((f.name, node, False, _OMIT, f.default_factory))
                else:
                    fields.append((f.name, node, True, _OMIT, None))
            built = tp
        active.discard(tp)
        return (_K_OBJECT, _converter(tp, {}, "plan"), built, tuple(fields), _OMIT)
    if _keeps_order(tp):
        raise _NoPlan
    return (_K_PYTHON, _converter(tp, {}, "plan"))


def _keeps_order(tp: Any) -> bool:
    """Whether a value of `tp` could hold a dict built from the request's
    keys (whose order the native parser does not keep) or a model."""
    tp = _strip_annotated(tp)
    if tp is Any or tp is object or tp is dict or tp is list or typing.get_origin(tp) in (dict, typing.Dict):
        return True
    if isinstance(tp, type) and (is_model(tp)):
        return True
    return any(_keeps_order(arg) for arg in typing.get_args(tp) if arg is not Ellipsis)
