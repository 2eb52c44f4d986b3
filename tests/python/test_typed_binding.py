"""Typed function routes: binding by annotation and source, the 422 shape,
registration errors and the shape of results."""

from __future__ import annotations

import datetime as dt
import decimal
import enum
import re
import uuid
from typing import Annotated, Any, List, Literal, Optional

import pytest

from ombrel_framework import App, Body, Cookie, Header, HTTPException, Query, Request
from ombrel_framework.testing import TestClient


class Color(enum.Enum):
    RED = "red"
    BLUE = "blue"


class Level(enum.IntEnum):
    LOW = 1
    HIGH = 2


def echo_client(annotation: Any, method: str = "GET") -> TestClient:
    """An App whose route takes one parameter `v` of `annotation` and echoes
    what was bound, with its type's name."""
    app = App()

    def handler(v):  # type: ignore[no-untyped-def]
        return {"value": v if isinstance(v, (str, int, float, bool, list, type(None))) else str(v),
                "type": type(v).__name__}

    handler.__annotations__ = {"v": annotation}
    app.api_route("/echo", [method])(handler)
    return TestClient(app)


GOOD_QUERY = [
    (int, "42", 42, "int"),
    (int, "-7", -7, "int"),
    (float, "1.5", 1.5, "float"),
    (float, "3", 3.0, "float"),
    (str, "", "", "str"),
    (bool, "true", True, "bool"),
    (bool, "On", True, "bool"),
    (bool, "YES", True, "bool"),
    (bool, "1", True, "bool"),
    (bool, "off", False, "bool"),
    (bool, "No", False, "bool"),
    (bool, "0", False, "bool"),
    (Optional[int], "5", 5, "int"),
    (int | None, "5", 5, "int"),
    (int | str, "x", "x", "str"),
    (Literal["a", "b"], "b", "b", "str"),
    (Literal[1, 2], "2", 2, "int"),
    (Color, "blue", "Color.BLUE", "Color"),
    (Level, "2", 2, "Level"),
    (dt.date, "2024-02-29", "2024-02-29", "date"),
    (dt.datetime, "2024-01-02T03:04:05Z", "2024-01-02 03:04:05+00:00", "datetime"),
    (uuid.UUID, "12345678-1234-5678-1234-567812345678", "12345678-1234-5678-1234-567812345678", "UUID"),
    (decimal.Decimal, "10.50", "10.50", "Decimal"),
]


@pytest.mark.parametrize("annotation, raw, value, type_name", GOOD_QUERY)
def test_query_values_convert_by_annotation(annotation: Any, raw: str, value: Any, type_name: str) -> None:
    response = echo_client(annotation).get("/echo", params={"v": raw})
    assert response.status_code == 200, response.text
    assert response.json() == {"value": value, "type": type_name}


BAD_QUERY = [
    (int, "4.5", "int_parsing"),
    (int, "", "int_parsing"),
    (int, "9x", "int_parsing"),
    (float, "nan", "float_parsing"),
    (float, "1e400", "float_parsing"),
    (bool, "maybe", "bool_parsing"),
    (bool, "", "bool_parsing"),
    (Literal["a", "b"], "c", "literal_error"),
    (Literal[1, 2], "3", "literal_error"),
    (Color, "green", "enum"),
    (dt.date, "2023-02-29", "date_parsing"),
    (dt.datetime, "yesterday", "datetime_parsing"),
    (uuid.UUID, "1234", "uuid_parsing"),
    (decimal.Decimal, "NaN", "decimal_parsing"),
]


@pytest.mark.parametrize("annotation, raw, error_type", BAD_QUERY)
def test_query_values_that_do_not_fit_answer_422(annotation: Any, raw: str, error_type: str) -> None:
    response = echo_client(annotation).get("/echo", params={"v": raw})
    assert response.status_code == 422
    assert response.headers["content-type"] == "application/json"
    [detail] = response.json()["detail"]
    assert detail["loc"] == ["query", "v"]
    assert detail["type"] == error_type
    assert isinstance(detail["msg"], str) and detail["msg"]


GOOD_BODY = [
    (int, 3, 3),
    (int, "3", 3),
    (float, 2, 2.0),
    (bool, True, True),
    (bool, "off", False),
    (Optional[int], None, None),
    (List[int], [1, "2"], [1, 2]),
    (list[Literal["x", "y"]], ["y"], ["y"]),
    (dict[str, int], {"a": 1}, {"a": 1}),
    (Any, {"k": [1]}, {"k": [1]}),
]


@pytest.mark.parametrize("annotation, sent, bound", GOOD_BODY)
def test_body_keys_convert_by_annotation(annotation: Any, sent: Any, bound: Any) -> None:
    response = echo_client(annotation, "POST").post("/echo", json={"v": sent})
    assert response.status_code == 200, response.text
    assert response.json()["value"] == (bound if not isinstance(bound, dict) else str(bound))


BAD_BODY = [
    (int, True, "int_type"),
    (int, 1.5, "int_from_float"),
    (str, 5, "string_type"),
    (bool, 2, "bool_type"),
    (int, None, "int_type"),
    (List[int], "1", "list_type"),
    (dict[str, int], [1], "dict_type"),
]


@pytest.mark.parametrize("annotation, sent, error_type", BAD_BODY)
def test_body_keys_that_do_not_fit_answer_422(annotation: Any, sent: Any, error_type: str) -> None:
    response = echo_client(annotation, "POST").post("/echo", json={"v": sent})
    assert response.status_code == 422
    assert [e["type"] for e in response.json()["detail"]] == [error_type]


def test_every_error_is_reported_with_its_location() -> None:
    app = App()

    @app.post("/items/{item_id}")
    def create(item_id: int, name: str, tags: list[int], flag: Annotated[bool, Query()] = False) -> dict:
        return {}

    response = TestClient(app).post("/items/x?flag=perhaps", json={"tags": [1, "two", 3, "four"]})
    assert response.status_code == 422
    assert response.json() == {
        "detail": [
            {"loc": ["path", "item_id"], "msg": "Input should be a valid integer, unable to parse string as an integer",
             "type": "int_parsing"},
            {"loc": ["body", "name"], "msg": "Field required", "type": "missing"},
            {"loc": ["body", "tags", 1], "msg": "Input should be a valid integer, unable to parse string as an integer",
             "type": "int_parsing"},
            {"loc": ["body", "tags", 3], "msg": "Input should be a valid integer, unable to parse string as an integer",
             "type": "int_parsing"},
            {"loc": ["query", "flag"], "msg": "Input should be a valid boolean, unable to interpret input",
             "type": "bool_parsing"},
        ]
    }


def test_sources_defaults_aliases_headers_and_the_request() -> None:
    app = App()

    @app.get("/users/{user_id}")
    async def show(
        user_id: int,
        request: Request,
        q: Optional[str] = None,
        page: int = 1,
        search: Annotated[str, Query(alias="search-text")] = "",
        ids: Annotated[list[int], Query()] = [],
        x_trace_id: Annotated[Optional[str], Header()] = None,
        limit: int = Query(10),
    ) -> dict:
        return {"user_id": user_id, "q": q, "page": page, "search": search, "ids": ids,
                "trace": x_trace_id, "limit": limit, "method": request["method"]}

    client = TestClient(app)
    assert client.get("/users/5").json() == {
        "user_id": 5, "q": None, "page": 1, "search": "", "ids": [], "trace": None, "limit": 10, "method": "GET"}
    response = client.get(
        "/users/5?q=pen&page=3&search-text=a+b&ids=1&ids=2&ids=3&limit=4", headers={"X-Trace-ID": "t-1"})
    assert response.json() == {
        "user_id": 5, "q": "pen", "page": 3, "search": "a b", "ids": [1, 2, 3], "trace": "t-1", "limit": 4,
        "method": "GET"}
    assert client.get("/users/5?ids=1&ids=x").json()["detail"] == [
        {"loc": ["query", "ids", 1], "msg": "Input should be a valid integer, unable to parse string as an integer",
         "type": "int_parsing"}]


def test_cookies_bind_by_name_or_alias_and_a_missing_one_is_a_422() -> None:
    app = App()

    @app.get("/me")
    def me(session_id: Annotated[str, Cookie()], theme: Annotated[str, Cookie(alias="ui-theme")] = "light",
           visits: Annotated[int, Cookie()] = 0) -> dict:
        return {"session_id": session_id, "theme": theme, "visits": visits}

    client = TestClient(app)
    answer = client.get("/me", headers={"Cookie": 'session_id=abc; ui-theme="dark"; visits=3'})
    assert answer.json() == {"session_id": "abc", "theme": "dark", "visits": 3}
    assert client.get("/me", headers={"Cookie": "visits=x"}).json()["detail"] == [
        {"loc": ["cookie", "session_id"], "msg": "Field required", "type": "missing"},
        {"loc": ["cookie", "visits"], "msg": "Input should be a valid integer, unable to parse string as an integer",
         "type": "int_parsing"}]
    parameters = app.openapi()["paths"]["/me"]["get"]["parameters"]
    assert {(p["name"], p["in"]) for p in parameters} == {("session_id", "cookie"), ("ui-theme", "cookie"),
                                                          ("visits", "cookie")}


def test_required_parameters_are_missing_without_a_default() -> None:
    app = App()

    @app.get("/search")
    def search(q: str, token: Annotated[str, Header()], maybe: int | None) -> dict:
        return {}

    response = TestClient(app).get("/search")
    assert response.status_code == 422
    assert [(e["loc"], e["type"]) for e in response.json()["detail"]] == [
        (["query", "q"], "missing"), (["header", "token"], "missing"), (["query", "maybe"], "missing")]


def test_body_that_is_not_json_answers_400_and_other_json_422() -> None:
    app = App()

    @app.post("/items")
    def create(name: str, count: int = 1) -> dict:
        return {"name": name, "count": count}

    client = TestClient(app)
    response = client.post("/items", content=b"{not json", headers={"content-type": "application/json"})
    assert response.status_code == 400
    assert response.text.startswith("Request body is not valid JSON")
    response = client.post("/items", json=[1, 2])
    assert response.status_code == 422
    assert response.json()["detail"] == [{"loc": ["body"], "msg": "Input should be a valid dictionary",
                                          "type": "dict_type"}]
    assert client.post("/items").json()["detail"][0]["loc"] == ["body", "name"]
    assert client.post("/items", json={"name": "pen"}).json() == {"name": "pen", "count": 1}


def test_body_embed_takes_a_key_even_for_one_parameter() -> None:
    app = App()

    @app.post("/embed")
    def embed(count: Annotated[int, Body(embed=True)]) -> int:
        return count

    assert TestClient(app).post("/embed", json={"count": 3}).json() == 3


@pytest.mark.parametrize(
    "declare, message",
    [
        ("def f(x: set[int]): ...", "f(): parameter 'x': unsupported annotation"),
        ("def f(): ...", "f(): path parameter 'item_id' is not a parameter of the function"),
        ("def f(item_id: Annotated[int, Query()]): ...", "f(): parameter 'item_id': two sources"),
        ("def f(x: Annotated[int, Query(), Header()]): ...", "f(): parameter 'x': two sources"),
        ("def f(x: Annotated[int, Query()] = Header()): ...", "f(): parameter 'x': two sources"),
        ("def f(item_id: int, *rest): ...", "f(): parameter 'rest': *args and **kwargs cannot be bound"),
        ("def f(item_id: int, x: Annotated[dict[str, int], Query()]): ...", "f(): parameter 'x': unsupported"),
    ],
)
def test_registration_errors_name_the_function_and_parameter(declare: str, message: str) -> None:
    scope: dict[str, Any] = {"Annotated": Annotated, "Query": Query, "Header": Header}
    exec(declare, scope)
    with pytest.raises(TypeError, match="^" + re.escape(message)):
        App().get("/items/{item_id}")(scope["f"])


@pytest.mark.parametrize(
    "kwargs, message",
    [({"status": "201"}, "status must be"), ({"tags": "x"}, "tags must be"), ({"summary": 1}, "summary must be")],
)
def test_decorator_options_are_checked(kwargs: dict[str, Any], message: str) -> None:
    with pytest.raises(TypeError, match=message):
        App().get("/", **kwargs)


def test_http_exception_answers_its_status_from_sync_and_async_routes() -> None:
    app = App()

    @app.get("/sync/{n}")
    def sync_route(n: int) -> dict:
        raise HTTPException(404, {"detail": f"no item {n}"}, {"x-reason": "gone"})

    @app.get("/async/{n}")
    async def async_route(n: int) -> dict:
        raise HTTPException(409, "conflict")

    client = TestClient(app)
    response = client.get("/sync/3")
    assert (response.status_code, response.json(), response.headers["x-reason"]) == (
        404, {"detail": "no item 3"}, "gone")
    response = client.get("/async/3")
    assert (response.status_code, response.text) == (409, "conflict")
