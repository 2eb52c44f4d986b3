"""Body models of typed routes (dataclasses and TypedDicts validated here,
msgspec and pydantic by their own library) and the shape of results."""

import dataclasses
import datetime as dt
import logging
from typing import Any, Optional, TypedDict

import pytest

from ombrel_framework import App
from ombrel_framework.responses import (
    HTMLResponse,
    JSONResponse,
    PlainTextResponse,
    RedirectResponse,
    Response,
)
from ombrel_framework.testing import TestClient


@dataclasses.dataclass
class Dimensions:
    width: float
    height: float = 1.0


@dataclasses.dataclass
class Item:
    name: str
    price: float
    size: Dimensions
    tags: list[str] = dataclasses.field(default_factory=list)
    note: Optional[str] = None


class Address(TypedDict):
    city: str
    zip: int


class Person(TypedDict, total=False):
    name: str
    address: Address


@dataclasses.dataclass
class Public:
    name: str


def native_app() -> App:
    app = App()

    @app.post("/items", status=201)
    def create(item: Item) -> Item:
        return item

    @app.post("/people")
    def person(person: Person) -> Person:
        return person

    @app.post("/pair")
    def pair(item: Item, owner: Person, count: int = 1) -> dict:
        return {"item": item, "owner": owner, "count": count}

    return app


ITEM = {"name": "pen", "price": 1.5, "size": {"width": 2}}


def test_dataclass_bodies_are_validated_with_defaults_and_nesting() -> None:
    client = TestClient(native_app())
    response = client.post("/items", json=ITEM)
    assert response.status_code == 201
    assert response.json() == {"name": "pen", "price": 1.5, "size": {"width": 2.0, "height": 1.0}, "tags": [],
                               "note": None}
    response = client.post("/items", json={"name": 7, "size": {"height": "x"}, "tags": ["a", 1]})
    assert response.status_code == 422
    assert [(e["loc"], e["type"]) for e in response.json()["detail"]] == [
        (["body", "name"], "string_type"),
        (["body", "price"], "missing"),
        (["body", "size", "width"], "missing"),
        (["body", "size", "height"], "float_parsing"),
        (["body", "tags", 1], "string_type"),
    ]
    assert client.post("/items").json()["detail"] == [{"loc": ["body"], "msg": "Field required", "type": "missing"}]


def test_typeddict_bodies_keep_only_declared_keys() -> None:
    client = TestClient(native_app())
    response = client.post("/people", json={"name": "ann", "address": {"city": "Oslo", "zip": "150"}, "x": 1})
    assert response.json() == {"name": "ann", "address": {"city": "Oslo", "zip": 150}}
    response = client.post("/people", json={"address": {"city": "Oslo"}})
    assert response.json()["detail"] == [{"loc": ["body", "address", "zip"], "msg": "Field required",
                                          "type": "missing"}]


def test_several_models_take_the_body_keys_by_name() -> None:
    client = TestClient(native_app())
    response = client.post("/pair", json={"item": ITEM, "owner": {"name": "bo"}, "count": 2})
    assert response.json()["count"] == 2 and response.json()["owner"] == {"name": "bo"}
    response = client.post("/pair", json={"owner": {"name": 1}})
    assert [e["loc"] for e in response.json()["detail"]] == [["body", "item"], ["body", "owner", "name"]]


def test_results_follow_the_declared_type() -> None:
    app = App()

    @app.get("/filtered", response_model=Public)
    def filtered() -> dict:
        return {"name": "ann", "password": "secret"}

    @app.get("/bad")
    def bad() -> Public:
        return {"nom": "x"}  # type: ignore[return-value]

    @app.get("/text")
    def text() -> str:
        return "hi"

    @app.get("/raw")
    def raw() -> bytes:
        return b"\x00\x01"

    @app.get("/envelope")
    def envelope() -> dict:
        return {"status": 201, "body": "not an envelope"}

    @app.get("/undeclared")
    def undeclared():  # type: ignore[no-untyped-def]
        return [Public("x"), dt.date(2024, 1, 2)]

    @app.get("/list")
    def listing() -> list[Public]:
        return [Public("a"), {"name": "b"}]  # type: ignore[list-item]

    client = TestClient(app)
    assert client.get("/filtered").json() == {"name": "ann"}
    assert client.get("/text").headers["content-type"] == "text/plain; charset=utf-8"
    response = client.get("/raw")
    assert (response.content, response.headers["content-type"]) == (b"\x00\x01", "application/octet-stream")
    response = client.get("/envelope")
    assert (response.status_code, response.json()) == (200, {"status": 201, "body": "not an envelope"})
    assert client.get("/undeclared").json() == [{"name": "x"}, "2024-01-02"]
    assert client.get("/list").json() == [{"name": "a"}, {"name": "b"}]


def test_a_result_that_does_not_fit_is_a_logged_server_error(caplog: pytest.LogCaptureFixture) -> None:
    app = App()

    @app.get("/bad")
    def bad() -> Public:
        return {"nom": "x"}  # type: ignore[return-value]

    with caplog.at_level(logging.ERROR, logger="ombrel_framework"):
        response = TestClient(app).get("/bad")
    assert (response.status_code, response.text) == (500, "Internal Server Error")
    assert "nom" not in response.text
    assert "bad()" in caplog.text


RESPONSES = [
    (Response(b"x", status=202, headers={"x-a": "1"}), 202, "x", None, {"x-a": "1"}),
    (JSONResponse({"a": [1]}, status=201), 201, '{"a":[1]}', "application/json", {}),
    (HTMLResponse("<b>hi</b>"), 200, "<b>hi</b>", "text/html; charset=utf-8", {}),
    (PlainTextResponse("hé"), 200, "hé", "text/plain; charset=utf-8", {}),
    (RedirectResponse("/next"), 307, "", None, {"location": "/next"}),
    (Response("x", media_type="text/csv", headers={"Content-Type": "text/x"}), 200, "x", "text/x", {}),
]


@pytest.mark.parametrize("made, status, body, content_type, headers", RESPONSES)
def test_response_objects_from_every_handler_kind(
    made: Response, status: int, body: str, content_type: Optional[str], headers: dict[str, str]
) -> None:
    app = App()
    app.route("GET", "/plain", lambda request: made)

    @app.get("/typed")
    def typed() -> Item:
        return made  # type: ignore[return-value]

    client = TestClient(app)
    for path in ("/plain", "/typed"):
        response = client.get(path)
        assert (response.status_code, response.text) == (status, body), path
        assert response.headers.get("content-type") == content_type
        for name, value in headers.items():
            assert response.headers[name] == value


def test_response_arguments_are_checked() -> None:
    with pytest.raises(ValueError, match="status"):
        Response(b"", status=42)
    with pytest.raises(TypeError, match="headers"):
        Response(b"", headers={"x": 1})  # type: ignore[dict-item]
    with pytest.raises(TypeError, match="content"):
        Response(5)


def test_head_answers_typed_get_routes_and_other_methods_405() -> None:
    app = App()

    @app.get("/thing/{n}")
    def thing(n: int) -> dict:
        return {"a": n}

    app.route("DELETE", "/thing/{n}", lambda request: "deleted")
    app.route("GET", "/plain", lambda request: "plain")

    client = TestClient(app)
    response = client.head("/thing/1")
    assert (response.status_code, response.content) == (200, b"")
    assert response.headers["content-length"] == str(len(b'{"a":1}'))
    response = client.post("/thing/1")
    assert (response.status_code, response.headers["allow"]) == (405, "GET, HEAD, DELETE")
    assert client.delete("/thing/1").text == "deleted"
    assert client.post("/plain").status_code == 404


# --- the model libraries, each when installed --------------------------------------


def library_app(model: Any, address: Any) -> TestClient:
    app = App()

    @app.post("/m", status=201)
    def whole(item: model) -> model:  # type: ignore[valid-type]
        return item

    @app.post("/embedded")
    def embedded(item: model, at: address) -> dict:  # type: ignore[valid-type]
        return {"item": item, "at": at}

    @app.get("/list", response_model=list[model])  # type: ignore[valid-type]
    def listing() -> Any:
        return [{"name": "a", "price": 1, "address": {"city": "x", "zip": 1}}]

    return TestClient(app)


GOOD = {"name": "pen", "price": 1.5, "address": {"city": "Oslo", "zip": 150}}
BAD = {"name": "pen", "price": "cheap", "address": {"city": "Oslo", "zip": "x"}}


def test_msgspec_structs_are_decoded_by_msgspec() -> None:
    msgspec = pytest.importorskip("msgspec")

    class Addr(msgspec.Struct):
        city: str
        zip: int

    class Thing(msgspec.Struct):
        name: str
        price: float
        address: Addr

    client = library_app(Thing, Addr)
    response = client.post("/m", json=GOOD)
    assert (response.status_code, response.json()) == (201, GOOD)
    response = client.post("/m", json=BAD)
    # msgspec stops at the first error
    assert response.json() == {"detail": [{"loc": ["body", "price"], "msg": "Expected `float`, got `str`",
                                           "type": "validation_error"}]}
    assert client.post("/m", content=b"{").status_code == 400
    response = client.post("/embedded", json={"item": GOOD, "at": {"city": "x"}})
    assert response.json()["detail"][0]["loc"] == ["body", "at"]
    assert client.post("/embedded", json={"item": GOOD, "at": {"city": "x", "zip": 1}}).json()["at"] == {
        "city": "x", "zip": 1}
    assert client.get("/list").json() == [{"name": "a", "price": 1.0, "address": {"city": "x", "zip": 1}}]


def test_pydantic_models_are_validated_by_pydantic() -> None:
    pydantic = pytest.importorskip("pydantic")

    class Addr(pydantic.BaseModel):
        city: str
        zip: int

    class Thing(pydantic.BaseModel):
        name: str
        price: float
        address: Addr

    client = library_app(Thing, Addr)
    response = client.post("/m", json=GOOD)
    assert (response.status_code, response.json()) == (201, GOOD)
    response = client.post("/m", json=BAD)
    assert [(e["loc"], e["type"]) for e in response.json()["detail"]] == [
        (["body", "price"], "float_parsing"), (["body", "address", "zip"], "int_parsing")]
    assert client.post("/m", content=b"{").status_code == 400
    response = client.post("/embedded", json={"item": GOOD, "at": {"city": "x"}})
    assert response.json()["detail"][0]["loc"] == ["body", "at", "zip"]
    assert client.get("/list").json() == [{"name": "a", "price": 1.0, "address": {"city": "x", "zip": 1}}]
