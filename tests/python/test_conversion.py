"""Value conversion as Python code sees it, and its reference counting.

The full conversion tables run in C++ (tests/bindings/json_test.cpp); here
the conversions go through the module's public callables.
"""

import functools
import gc
import sys
import tracemalloc

import pytest

from ombrel_framework._ombrel import OmbrelBaseApi, Settings, http_error_to_response

api = OmbrelBaseApi({})


def round_trip(value):
    """Python → JSON → Python, through a response envelope's body."""
    return api.response(value)["body"]


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, True),
        (1, 1),
        (1.0, 1.0),
        (float("nan"), None),
        (float("inf"), None),
        ((1, 2), "(1, 2)"),
        ({3}, "{3}"),
        (b"hi", "b'hi'"),
        ({"b": 1, "a": [None, False]}, {"a": [None, False], "b": 1}),
        (type("D", (dict,), {})(x=1), {"x": 1}),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
    ],
)
def test_round_trips(value, expected):
    result = round_trip(value)
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == sorted(result)


@pytest.mark.parametrize(
    "value, exception",
    [
        (2**63, OverflowError),
        (-(2**63) - 1, OverflowError),
        ({1: "a"}, TypeError),
        ("\ud800", UnicodeEncodeError),
        ([{"ok": 1}, {"bad": {(1,): 2}}], TypeError),
    ],
)
def test_conversion_errors(value, exception):
    with pytest.raises(exception):
        round_trip(value)


@pytest.mark.parametrize("wrap", [lambda v: [v], lambda v: {"k": v}])
def test_deep_values_raise_recursion_error(wrap):
    deep = functools.reduce(lambda v, _: wrap(v), range(100_000), None)
    with pytest.raises(RecursionError):
        round_trip(deep)


def _large_value():
    leaf = ["shared leaf", 1.5, {"k": None}]
    rows = [
        {"id": i, "name": f"row {i}", "tags": ["a", "b"], "score": i / 3, "flag": i % 2 == 0, "leaf": leaf}
        for i in range(1000)
    ]
    nested = functools.reduce(lambda v, i: {"level": i, "next": v, "leaf": leaf}, range(300), None)
    return leaf, {"rows": rows, "nested": nested}


def test_conversions_of_large_nested_values_leak_nothing():
    leaf, big = _large_value()
    settings = Settings()
    failing = {"rows": big["rows"], "bad": {"x": [leaf, {1: 2}]}}

    def convert_everything():
        api.response(big)
        http_error_to_response(500, big, {"X-A": "1"})
        settings.merge({"big": big})
        settings["big"]
        settings.config
        with pytest.raises(TypeError):
            api.response(failing)  # fails after converting most of it

    convert_everything()  # warm caches (interned keys, UTF-8 forms of str)
    gc.collect()
    leaf_refs = sys.getrefcount(leaf)
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(10):
            convert_everything()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert sys.getrefcount(leaf) == leaf_refs
    assert len(gc.get_objects()) - objects < 50
    # One lost copy of the value per round would be megabytes.
    assert grown < 64 * 1024
