"""The native reader of dataclass/TypedDict bodies and the native JSON
writer give exactly what the Python path gives, or hand the case back to it."""

import dataclasses
import datetime as dt
import json
import math
from typing import Literal, Optional, TypedDict

import pytest

from ombrel_framework import _ombrel, encoding, validation


@dataclasses.dataclass
class Line:
    sku: str
    quantity: int = 1


class Extra(TypedDict, total=False):
    gift: bool
    lines: list[Line]


@dataclasses.dataclass
class Order:
    id: int
    price: float
    paid: bool
    lines: list[Line]
    note: Optional[str] = None
    tags: list[str] = dataclasses.field(default_factory=list)
    kind: Literal["web", "shop"] = "web"
    when: Optional[dt.date] = None
    extra: Optional[Extra] = None


GOOD = {"id": 7, "price": 9.5, "paid": True, "lines": [{"sku": "a"}, {"sku": "b", "quantity": 3}]}


def body(**changes) -> bytes:
    return json.dumps({**GOOD, **changes}).encode()


CASES = {
    "good": body(),
    "every field": body(note="n", tags=["x"], kind="shop", when="2024-02-29", extra={"gift": False, "lines": []}),
    "text converted": body(id="12", price="1.5", paid="yes"),
    "int from float": body(id=3.0),
    "wrong types": body(id="x", price=True, paid=2, note=5, lines={"sku": "a"}),
    "nested errors": body(lines=[{"quantity": "many"}, 4, {"sku": None}]),
    "typeddict errors": body(extra={"gift": "maybe", "lines": [{}]}),
    "fractional int": body(id=1.5),
    "python leaves": body(kind="mail", when="yesterday"),
    "missing": b'{"lines": []}',
    "not an object": b"[1, 2]",
    "null": b"null",
    "extra keys": body(unknown={"a": 1}),
    "duplicate keys": b'{"id": 1, "id": 2, "price": 1, "paid": false, "lines": []}',
    "non-ascii": body(note="caf\u00e9 \u2603 \U0001f600", tags=["\\\"\n"]),
}


@pytest.mark.parametrize("raw", CASES.values(), ids=CASES.keys())
def test_the_native_reader_answers_as_the_python_converters(raw: bytes) -> None:
    plan = validation.native_plan(Order)
    assert plan is not None
    expected_errors: list = []
    expected = validation.converter_for(Order, "test")(json.loads(raw), ("body",), expected_errors)
    decoded = _ombrel._decode_model(plan, raw, ("body",))
    assert decoded is not None
    value, errors = decoded
    assert errors == expected_errors
    assert value == (None if expected_errors else expected)


@pytest.mark.parametrize("raw", [
    b'{"id": 1e400, "price": 1, "paid": true, "lines": []}',  # Python reads inf
    b'{"id": 123456789012345678901234567890, "price": 1, "paid": true, "lines": []}',  # an exact int
    b'{"id": 1, "price": NaN, "paid": true, "lines": []}',  # accepted by Python's json
    b'{"id": 1, "price": 1, "paid": true, "lines": [], "note": "\\ud800"}',  # a lone surrogate
    "{\"id\": 1}".encode("utf-16"),
    b'{"id": 1,',
    b'{"id": ' + b"[" * 100_000 + b"]" * 100_000 + b"}",  # deeper than a stack walks
])
def test_bodies_the_native_reader_would_read_otherwise_go_back_to_python(raw: bytes) -> None:
    assert _ombrel._decode_model(validation.native_plan(Order), raw, ("body",)) is None


@dataclasses.dataclass
class Tree:
    children: "list[Tree]"


@pytest.mark.parametrize("annotation", [dict, dict[str, int], Optional[list], "any", "recursive"])
def test_models_holding_key_ordered_values_have_no_native_plan(annotation) -> None:
    if annotation == "any":
        from typing import Any
        annotation = Any
    if annotation == "recursive":
        assert validation.native_plan(Tree) is None
        return

    @dataclasses.dataclass
    class Holder:
        value: annotation  # type: ignore[valid-type]

    assert validation.native_plan(Holder) is None


@dataclasses.dataclass
class Point:
    x: float
    label: str


VALUES = [
    None, True, 0, -(2 ** 80), 0.1, -0.0, 1e20, 1e-7, 123456789.125,
    "", "quote \" backslash \\ controls \n\r\t\b\f\x00\x1f\x7f", "caf\u00e9 \u2028 \U0001f600",
    [1, [2, []], {}], (1, "two"), {"a": {"b": [None]}, "": 1},
    Point(1.5, "p"), [Point(0.0, "q"), {"p": Point(2.0, "r")}],
    {1: "int key"}, dt.date(2024, 1, 2), {"nested": dt.datetime(2024, 1, 2, 3, 4)},
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_the_native_writer_writes_the_json_modules_bytes(value) -> None:
    encoding.to_json_bytes(Point(0.0, ""))  # meets the dataclass once, as a route's first answer does
    assert encoding.to_json_bytes(value) == encoding._encode(value).encode()


@pytest.mark.parametrize("value, error", [
    ({"x": math.nan}, ValueError), ([math.inf], ValueError), ("\ud800", UnicodeEncodeError)])
def test_the_native_writer_refuses_what_the_json_module_refuses(value, error) -> None:
    with pytest.raises(error):
        encoding.to_json_bytes(value)
    with pytest.raises(error):
        encoding._encode(value).encode()
