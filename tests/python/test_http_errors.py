"""HTTPException, http_error_to_response and the OmbrelBaseApi views."""

import pytest

from ombrel_framework.http import HTTPException
from ombrel_framework._ombrel import OmbrelBaseApi, http_error_to_response


def test_http_exception_attributes():
    e = HTTPException(404)
    assert isinstance(e, Exception)
    assert (e.status, e.detail, e.headers) == (404, None, {})
    assert HTTPException(404).headers is not e.headers  # a new dict each time
    e = HTTPException(401, {"detail": "who?"}, {"WWW-Authenticate": "Basic"})
    assert (e.status, e.detail, e.headers) == (401, {"detail": "who?"}, {"WWW-Authenticate": "Basic"})
    assert HTTPException(status=400, detail="bad", headers=None).headers == {}
    assert str(HTTPException(400, "bad")) == "400: bad"
    with pytest.raises(HTTPException):
        raise HTTPException(500)


@pytest.mark.parametrize(
    "args, envelope",
    [
        ((404, {"detail": "no such user"}, None),
         {"body": {"detail": "no such user"}, "headers": {"content-type": "application/json"}, "status": 404}),
        ((400, "bad", {}), {"body": "bad", "status": 400}),
        ((204, None, None), {"body": None, "status": 204}),
        ((0, [1], {"X-B": "2", "X-A": "1"}),
         {"body": [1], "headers": {"X-A": "1", "X-B": "2", "content-type": "application/json"}, "status": 0}),
        # A content type named in any letter case is the only one.
        ((65535, {"a": 1}, {"Content-Type": "text/csv"}),
         {"body": {"a": 1}, "headers": {"Content-Type": "text/csv"}, "status": 65535}),
        ((418, 5, {"content-type": "x/y"}), {"body": 5, "headers": {"content-type": "x/y"}, "status": 418}),
    ],
)
def test_http_error_to_response(args, envelope):
    result = http_error_to_response(*args)
    assert result == envelope
    assert list(result) == sorted(result)
    if "headers" in result:
        assert list(result["headers"]) == sorted(result["headers"])


def test_base_api_views():
    headers = {"x-a": "1"}
    request = {"method": "post", "path": "/u/1", "body": "{}", "headers": headers, "params": {"id": "1"},
               "query": [], "state": None}
    api = OmbrelBaseApi(request)
    assert api.request is request
    assert (api.method, api.path, api.body) == ("POST", "/u/1", "{}")
    assert api.headers is headers
    assert api.params == {"id": "1"}
    assert api.query == {} and api.query is not api.query  # not a dict: a new empty one
    assert api.state == {}
    headers["x-b"] = "2"
    assert api.headers == {"x-a": "1", "x-b": "2"}


def test_base_api_views_of_an_empty_request():
    api = OmbrelBaseApi({})
    assert (api.method, api.path, api.body) == ("", "", "")
    assert (api.headers, api.params, api.query, api.state) == ({}, {}, {}, {})


def test_base_api_method_upper_cases_ascii_only():
    assert OmbrelBaseApi({"method": "pätch"}).method == "PäTCH"


@pytest.mark.parametrize("key", ["method", "path", "body"])
def test_base_api_text_views_refuse_other_types(key):
    with pytest.raises(TypeError, match=f"^request '{key}' must be str, not int$"):
        getattr(OmbrelBaseApi({key: 1}), key)


@pytest.mark.parametrize(
    "kwargs, envelope",
    [
        ({}, {"body": None, "status": 200}),
        ({"body": "hi"}, {"body": "hi", "status": 200}),
        ({"body": {"a": 1}, "status": 201},
         {"body": {"a": 1}, "headers": {"content-type": "application/json"}, "status": 201}),
        ({"body": [1], "headers": {"Content-Type": "text/html"}},
         {"body": [1], "headers": {"Content-Type": "text/html"}, "status": 200}),
        ({"body": (1, 2)}, {"body": "(1, 2)", "status": 200}),
    ],
)
def test_base_api_response(kwargs, envelope):
    assert OmbrelBaseApi({}).response(**kwargs) == envelope
