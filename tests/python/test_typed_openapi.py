"""The OpenAPI 3.1 document of typed routes and class-based APIs."""

import dataclasses
import json
from typing import Annotated, Literal, Optional, TypedDict

import pytest
from openapi_spec_validator import validate

from ombrel_framework import App, Depends, Header, Query, _ombrel
from ombrel_framework.api import api, get


@dataclasses.dataclass
class Item:
    name: str
    price: float = 1.0
    tags: list[str] = dataclasses.field(default_factory=list)


class Owner(TypedDict, total=False):
    name: str


def api_key(x_api_key: Annotated[str, Header()] = "none") -> str:
    return x_api_key


@pytest.fixture
def registry():
    _ombrel.clear_routes()
    yield
    _ombrel.clear_routes()


def typed_app() -> App:
    app = App()

    @app.get("/items/{item_id}", tags=["items"], summary="Read an item")
    def read(
        item_id: int,
        q: Annotated[Optional[str], Query(examples=["pen"], description="search text")] = None,
        mode: Literal["a", "b"] = "a",
        key: str = Depends(api_key),
    ) -> Item:
        """Reads one item."""
        raise NotImplementedError

    @app.post("/items", status=201, deprecated=True)
    def create(item: Item) -> Item:
        return item

    @app.put("/pair")
    def pair(item: Item, owner: Owner, count: int = 1) -> list[Item]:
        return [item]

    @app.get("/text")
    def text() -> str:
        return ""

    return app


def test_typed_routes_are_documented_and_the_document_validates(registry: None) -> None:
    doc = typed_app().openapi(title="Shop", version="2")
    validate(doc)
    assert (doc["openapi"], doc["info"]) == ("3.1.0", {"title": "Shop", "version": "2"})
    read = doc["paths"]["/items/{item_id}"]["get"]
    assert "head" not in doc["paths"]["/items/{item_id}"]
    assert (read["summary"], read["description"], read["tags"]) == ("Read an item", "Reads one item.", ["items"])
    assert read["parameters"] == [
        {"name": "item_id", "in": "path", "required": True, "schema": {"type": "integer"}},
        {"name": "q", "in": "query", "required": False, "description": "search text", "example": "pen",
         "schema": {"anyOf": [{"type": "string"}, {"type": "null"}]}},
        {"name": "mode", "in": "query", "required": False, "schema": {"enum": ["a", "b"], "default": "a"}},
        {"name": "x-api-key", "in": "header", "required": False, "schema": {"type": "string", "default": "none"}},
    ]
    assert read["responses"]["200"]["content"]["application/json"]["schema"] == {"$ref": "#/components/schemas/Item"}
    assert read["responses"]["422"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/HTTPValidationError"}

    create = doc["paths"]["/items"]["post"]
    assert create["deprecated"] is True and set(create["responses"]) == {"201", "400", "422"}
    assert create["requestBody"] == {"required": True, "content": {
        "application/json": {"schema": {"$ref": "#/components/schemas/Item"}}}}
    pair = doc["paths"]["/pair"]["put"]["requestBody"]["content"]["application/json"]["schema"]
    assert pair == {"type": "object", "required": ["item", "owner"], "properties": {
        "item": {"$ref": "#/components/schemas/Item"}, "owner": {"$ref": "#/components/schemas/Owner"},
        "count": {"type": "integer", "default": 1}}}
    assert doc["components"]["schemas"]["Item"] == {
        "title": "Item", "type": "object", "required": ["name"], "properties": {
            "name": {"type": "string"}, "price": {"type": "number", "default": 1.0},
            "tags": {"type": "array", "items": {"type": "string"}, "default": []}}}
    assert doc["paths"]["/text"]["get"]["responses"]["200"]["content"] == {
        "text/plain": {"schema": {"type": "string"}}}


def test_class_based_routes_join_the_document_in_31_form(registry: None) -> None:
    @api("/people")
    class PeopleModule:
        def __init__(self, request: dict) -> None:
            pass

        @get("{person_id}")
        def show(self, person_id: int, verbose: Optional[bool] = None) -> dict:
            return {}

    doc = typed_app().openapi()
    validate(doc)
    show = doc["paths"]["/people/{person_id}"]["get"]
    assert show["parameters"][1]["schema"] == {"type": ["boolean", "null"]}
    assert _ombrel.openapi_spec()["openapi"] == "3.0.3"


@pytest.mark.parametrize("library", ["msgspec", "pydantic"])
def test_library_models_use_their_own_schemas(registry: None, library: str) -> None:
    module = pytest.importorskip(library)
    base = module.Struct if library == "msgspec" else module.BaseModel
    Inner = type("Inner", (base,), {"__annotations__": {"y": str}})
    Outer = type("Outer", (base,), {"__annotations__": {"x": int, "inner": Inner}})
    app = App()

    def echo(outer: Outer) -> Outer:  # type: ignore[valid-type]
        return outer

    app.post("/outer")(echo)
    doc = app.openapi()
    validate(doc)
    schemas = doc["components"]["schemas"]
    assert schemas["Outer"]["properties"]["inner"] == {"$ref": "#/components/schemas/Inner"}
    assert schemas["Inner"]["required"] == ["y"]


def test_validated_class_routes_use_the_typed_binder_and_are_documented_so(registry: None) -> None:
    from ombrel_framework.testing import TestClient

    @api("/v/[module]", validate=True)
    class ShopModule:
        def __init__(self, request: dict) -> None:
            self.request = request

        @get("{item_id}")
        async def show(self, item_id: int, key: str = Depends(api_key)) -> Item:
            return Item(name=f"{item_id}:{key}")

        def post(self, item: Item) -> Item:
            return item

    @api("/old")
    class OldModule:
        def __init__(self, request: dict) -> None:
            pass

        def get(self, n: int) -> dict:
            return {"n": n}

    app = App()
    app.mount_routes()
    client = TestClient(app)
    response = client.get("/v/shop/3", headers={"X-API-Key": "k"})
    assert response.json() == {"name": "3:k", "price": 1.0, "tags": []}
    assert client.get("/v/shop/x").json()["detail"][0]["loc"] == ["path", "item_id"]
    assert client.post("/v/shop", json={"name": "pen"}).json()["name"] == "pen"
    assert client.post("/v/shop", json={"price": "x"}).status_code == 422
    assert client.get("/old?n=x").json() == {"n": "x"}  # without validate: the old binding

    doc = app.openapi()
    validate(doc)
    show = doc["paths"]["/v/shop/{item_id}"]["get"]
    assert show["operationId"] == "ShopModule_show"
    assert [p["name"] for p in show["parameters"]] == ["item_id", "x-api-key"]
    assert doc["paths"]["/v/shop"]["post"]["requestBody"]["content"]["application/json"]["schema"] == {
        "$ref": "#/components/schemas/Item"}


def test_docs_page_reads_31_documents(registry: None) -> None:
    from ombrel_framework.docs import docs_context, schema_type

    assert [schema_type(s) for s in (
        {"type": ["boolean", "null"]},
        {"anyOf": [{"type": "string"}, {"type": "null"}]},
        {"anyOf": [{"$ref": "#/components/schemas/Item"}, {"type": "integer"}]},
        {"enum": ["a", "b"]},
    )] == ["boolean, nullable", "string, nullable", "Item or integer", 'one of "a", "b"']
    context = docs_context(typed_app().openapi())
    operations = {op["id"]: op for group in context["groups"] for op in group["operations"]}
    assert json.loads(operations["create_post"]["body_example"]) == {"name": ""}
    assert operations["read_get"]["param_rows"][1] == ["q", "query", "string, nullable", "no"]
