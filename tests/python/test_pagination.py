"""Pagination from Python: PaginationParams, parse_pagination, paginated_body,
and the example application's paginated list over HTTP."""

import json

import pytest

from ombrel_framework.http import HTTPException
from ombrel_framework._ombrel import PaginationParams, paginated_body, parse_pagination

from serving.example import get, start_example

U64_MAX = 2**64 - 1


def fields(params):
    return params.page, params.page_size, params.limit, params.offset


@pytest.mark.parametrize(
    "query, kwargs, expected",
    [
        ({}, {}, (1, 20, 20, 0)),
        ({"page": "3", "per_page": "10"}, {}, (3, 10, 10, 20)),
        ({"page_size": "abc", "limit": "7"}, {}, (1, 7, 7, 0)),
        ({"page_size": "5", "limit": "7"}, {}, (1, 5, 5, 0)),
        ({"page_size": "1000"}, {}, (1, 100, 100, 0)),
        ({"page_size": "1000"}, {"max_page_size": 1000}, (1, 1000, 1000, 0)),
        ({}, {"default_page_size": 500}, (1, 500, 500, 0)),
        ({"page": " 2 "}, {}, (2, 20, 20, 20)),
        ({"page": "+2"}, {}, (2, 20, 20, 20)),
        ({"page": "-1"}, {}, (1, 20, 20, 0)),
        ({"page": "two"}, {}, (1, 20, 20, 0)),
        ({"page": "2", "offset": "5"}, {}, (2, 20, 20, 5)),
        ({"page": None, "page_size": "3"}, {}, (1, 3, 3, 0)),  # None is left out
        ({"page": str(U64_MAX)}, {}, (U64_MAX, 20, 20, U64_MAX)),
        ({"limit": str(U64_MAX)}, {"max_page_size": U64_MAX}, (1, U64_MAX, U64_MAX, 0)),
    ],
)
def test_parse_pagination(query, kwargs, expected):
    assert fields(parse_pagination(query, **kwargs)) == expected


def test_dict_subclasses_are_queries():
    class Query(dict):
        pass

    assert fields(parse_pagination(query=Query(page="4"))) == (4, 20, 20, 60)


@pytest.mark.parametrize(
    "query, detail",
    [
        ({"page": "0"}, "page must be >= 1"),
        ({"page_size": "0"}, "page_size must be >= 1"),
        ({"page": "0", "page_size": "0"}, "page must be >= 1"),
    ],
)
def test_zero_page_or_size_raises_http_exception(query, detail):
    with pytest.raises(HTTPException) as caught:
        parse_pagination(query)
    assert (caught.value.status, caught.value.detail, caught.value.headers) == (400, detail, {})


def test_a_broken_companion_exception_is_raised_instead(monkeypatch):
    import ombrel_framework.http

    def refuse(status, detail):
        raise LookupError(f"no exception for {status}")

    monkeypatch.setattr(ombrel_framework.http, "HTTPException", refuse)
    with pytest.raises(LookupError, match="no exception for 400"):
        parse_pagination({"page": "0"})
    monkeypatch.setattr(ombrel_framework.http, "HTTPException", lambda status, detail: "not an exception")
    with pytest.raises(TypeError, match="exceptions must derive from BaseException"):
        parse_pagination({"page": "0"})


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: parse_pagination([("page", "1")]), TypeError, "argument 'query': must be dict, not list"),
        (lambda: parse_pagination({"page": 2}), TypeError, "argument 'query': values must be str or None, not int"),
        (lambda: parse_pagination({1: "2"}), TypeError, "argument 'query': keys must be str, not int"),
        (lambda: parse_pagination({}, default_page_size=-1), OverflowError, "negative"),
        (lambda: parse_pagination({}, max_page_size=2**64), OverflowError, "too large"),
        (lambda: parse_pagination({}, 20), TypeError, r"takes 1 positional argument but 2 were given"),
        (lambda: parse_pagination({}, page_size=20), TypeError, "unexpected keyword argument 'page_size'"),
        (lambda: parse_pagination(), TypeError, "missing 1 required positional argument: 'query'"),
    ],
)
def test_parse_pagination_argument_errors(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_pagination_params_object():
    first = parse_pagination({})
    assert first.has_prev() is False
    assert (first.total_pages(0), first.total_pages(41), first.total_pages(total=40)) == (0, 3, 2)
    third = parse_pagination({"page": "3", "per_page": "10"})
    assert (third.has_next(31), third.has_next(total=30), third.has_prev()) == (True, False, True)
    assert third.has_next(U64_MAX) is True
    assert repr(third) == "PaginationParams(page=3, page_size=10, offset=20)"
    assert parse_pagination({}, default_page_size=0).total_pages(5) == 0
    last = parse_pagination({"page": str(U64_MAX)}, default_page_size=U64_MAX)
    assert last.has_next(U64_MAX) is False  # offset + limit saturates instead of wrapping

    with pytest.raises(TypeError, match="^No constructor defined for PaginationParams$"):
        PaginationParams()
    with pytest.raises(TypeError, match="^No constructor defined for PaginationParams$"):
        PaginationParams.__new__(PaginationParams)
    with pytest.raises(AttributeError):
        first.page = 2
    with pytest.raises(TypeError, match="immutable type"):
        PaginationParams.extra = 1
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (PaginationParams,), {})
    with pytest.raises(OverflowError):
        first.has_next(-1)
    with pytest.raises(TypeError, match="argument 'total': must be int, not str"):
        first.total_pages("5")
    with pytest.raises(TypeError, match=r"PaginationParams.has_prev\(\) takes 0 positional arguments but 1 was given"):
        first.has_prev(1)


def test_paginated_body():
    params = parse_pagination({"page_size": "2"})
    assert paginated_body([1, 2], 5, params) == {
        "items": [1, 2],
        "pagination": {"has_next": True, "has_prev": False, "limit": 2, "offset": 0, "page": 1,
                       "page_size": 2, "total": 5, "total_pages": 3},
    }
    body = paginated_body(items={"b": 1, "a": [1.5, None]}, total=U64_MAX, params=params)
    assert list(body["items"].items()) == [("a", [1.5, None]), ("b", 1)]  # converted as any JSON value is
    assert list(body["pagination"]) == sorted(body["pagination"])
    assert body["pagination"]["total"] == U64_MAX


@pytest.mark.parametrize(
    "args, error, message",
    [
        (([], 5, {"page": 1}), TypeError, "argument 'params': must be PaginationParams, not dict"),
        (([], -1, None), OverflowError, "negative"),
        (([], "5", None), TypeError, "argument 'total': must be int, not str"),
        (({1: 2}, 5, None), TypeError, "dict keys must be str, not int"),  # the items come first
    ],
)
def test_paginated_body_argument_errors(args, error, message):
    with pytest.raises(error, match=message):
        paginated_body(*args)


@pytest.fixture(scope="module")
def example():
    srv = start_example()
    yield srv
    srv.stop()


def test_example_pages_through_users_over_http(example):
    status, headers, data = get(example, "/users?page=2")
    assert (status, headers["content-type"]) == (200, "application/json")
    assert json.loads(data) == {
        "items": [{"id": 3, "name": "Grace Hopper"}],
        "pagination": {"has_next": False, "has_prev": True, "limit": 2, "offset": 2, "page": 2,
                       "page_size": 2, "total": 3, "total_pages": 2},
    }
    status, _, data = get(example, "/users?per_page=1&offset=1")
    assert json.loads(data)["items"] == [{"id": 2, "name": "Alan Turing"}]
    assert get(example, "/users?page=0")[::2] == (400, b"page must be >= 1")
    assert get(example, "/users?page_size=0")[::2] == (400, b"page_size must be >= 1")
