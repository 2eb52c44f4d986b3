"""Registration of class-based APIs, the naming functions, coerce_param and
the OpenAPI document, in process (no server)."""

import threading
from typing import Optional

import pytest
from openapi_spec_validator import validate

from ombrel_framework import _ombrel
from ombrel_framework.api import api, delete, get, patch, post, put, route
from ombrel_framework.template import OmbrelBaseTemplate


@pytest.fixture(autouse=True)
def empty_registry():
    _ombrel.clear_routes()
    yield
    _ombrel.clear_routes()


def meta(**fields):
    """A decorator writing exactly these metadata fields."""

    def decorate(function):
        function.__ombrel_http_route__ = fields
        return function

    return decorate


def operations(document=None):
    """{(path, method): operation} of a document (of the whole registry by default)."""
    document = _ombrel.openapi_spec() if document is None else document
    return {(path, method): op for path, item in document["paths"].items() for method, op in item.items()}


@pytest.mark.parametrize(
    "raw, kind, expected",
    [("007", "auto", 7), ("1e3", "auto", 1000.0), ("True", "auto", True), ("nan", "auto", "nan"),
     ("3", " Float ", 3.0), ("yes", "bool", True), ("x", "int", "x"), ("5", "uuid", "5")],
)
def test_coerce_param(raw, kind, expected):
    got = _ombrel.coerce_param(raw, kind)
    assert got == expected and type(got) is type(expected)
    assert _ombrel.coerce_param("12") == 12


@pytest.mark.parametrize("args, name", [((1,), "raw"), (("1", 2), "kind")])
def test_coerce_param_argument_types(args, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        _ombrel.coerce_param(*args)


def test_naming_functions():
    assert [_ombrel.api_resource_name(n) for n in ("UsersModule", "ORDERSMODULE", "Module", "BlogModULE")] == [
        "users", "orders", "module", "blogmodule"]
    assert _ombrel.resolve_route_path("/api/[module]/[action]", "UsersModule") == "/api/users/[action]"


def test_worked_example():
    class UsersModule:
        @meta(method="GET", template="[action]")
        def listAction(self): ...

        @meta(template="/health")
        def health(self): ...

        def post(self, name: str): ...

    path = _ombrel.register_route("/api/[module]", UsersModule, version=" /beta/ ")
    assert path == "/health" == UsersModule.__ombrel_path__
    assert UsersModule.__ombrel_path_template__ == "/api/[module]"
    assert set(operations()) == {("/health", "get"), ("/beta/api/users/list", "get"), ("/beta/api/users", "post")}
    assert _ombrel.route_versions() == ["beta"]


def test_metadata_reading():
    @api("/m", tags=["cls"], desc="class desc", title="class title")
    class MetaModule:
        @meta(method="Post", template="a", deprecated=1, tags=[])
        def a(self): ...

        @meta(template="b", deprecated=True, tags=None, desc=5, title="B")
        def b(self): ...

        @meta(template="c", tags="x", desc="C")
        def c(self): ...

        @meta(template="d", method=3, extra="ignored")
        def d(self): ...

        @meta(template="e")
        def _hidden(self): ...

        class Callable:
            __ombrel_http_route__ = {"template": "f"}

            def __call__(self): ...

        callable_instance = Callable()

    ops = operations()
    assert set(ops) == {("/m/a", "post"), ("/m/b", "get"), ("/m/c", "get"), ("/m/d", "get")}
    summary = {k[0]: (op["tags"], op["summary"], op["description"], op["deprecated"]) for k, op in ops.items()}
    assert summary == {
        "/m/a": ([], "class title", "class desc", False),
        "/m/b": (["cls"], "B", "class desc", True),
        "/m/c": ([], "class title", "C", False),
        "/m/d": (["cls"], "class title", "class desc", False),
    }


def test_implicit_method_routes_through_the_mro():
    class Base:
        def get(self, page: int = 1): ...

        def options(self): ...

    class Child(Base):
        @meta(method="POST", template="x")
        def put(self): ...  # a decorated member named put suppresses the implicit PUT

        def delete(self): ...

    class NoRoutes:
        def helper(self): ...

    _ombrel.register_route("/child", Child)
    _ombrel.register_route("", NoRoutes, version="beta")
    assert set(operations()) == {("/child", "get"), ("/child", "options"), ("/child", "delete"), ("/child/x", "post")}
    assert NoRoutes.__ombrel_path__ == "/beta/"


@pytest.mark.parametrize(
    "members, error, text",
    [
        ({"run": meta(method="GET")(lambda self: None)}, RuntimeError, "http route template required"),
        ({"run": meta(template=5)(lambda self: None)}, RuntimeError, "http route template required"),
        ({"run": type("F", (), {"__ombrel_http_route__": ["x"], "__call__": None, "__func__": 1})()}, TypeError,
         "must be dict, not list"),
        ({"get": 42}, TypeError, "not a callable"),  # an implicit route without a signature
    ],
)
def test_registration_failures_leave_the_registry_unchanged(members, error, text):
    cls = type("Broken", (), members)
    with pytest.raises(error, match=text):
        _ombrel.register_route("/broken", cls, version="v9")
    assert _ombrel.route_versions() == [] and operations() == {}
    assert not hasattr(cls, "__ombrel_path__")


@pytest.mark.parametrize(
    "kwargs, name",
    [({"api_cls": object()}, "api_cls"), ({"tags": "users"}, "tags"), ({"deprecated": 1}, "deprecated"),
     ({"middleware": "mw"}, "middleware"), ({"version": 2}, "version"), ({"requires_permissions": None},
                                                                         "requires_permissions")],
)
def test_register_route_argument_types(kwargs, name):
    arguments = {"template": "/x", "api_cls": type("X", (), {})} | kwargs
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        _ombrel.register_route(**arguments)


def test_versions_and_clearing():
    for version in ("beta", "stable", "beta", None):
        _ombrel.register_route("/x", type("V", (), {"get": lambda self: None}), version=version)
    assert _ombrel.route_versions() == ["beta", "stable"]
    assert _ombrel.has_unversioned_routes()
    _ombrel.clear_routes()
    assert _ombrel.route_versions() == [] and not _ombrel.has_unversioned_routes()


def test_openapi_filters_and_template_pages():
    @api("/b", version="beta", tags=["b"])
    class BetaModule:
        def get(self): ...

    @api("/u", tags=["u"])
    class PlainModule:
        def get(self): ...

    @api("/page", tags=["page"])
    class Page(OmbrelBaseTemplate):
        def get(self): ...

    @api("/marked")
    class Marked:
        __ombrel_template__ = True

        def get(self): ...

    paths = {f: sorted(_ombrel.openapi_spec(f)["paths"]) for f in (None, "beta", "BETA", "default", "", "beta ")}
    assert paths == {None: ["/beta/b", "/u"], "beta": ["/beta/b"], "BETA": ["/beta/b"], "default": ["/u"],
                     "": ["/u"], "beta ": []}
    assert _ombrel.openapi_spec()["tags"] == [{"name": "b"}, {"name": "u"}]
    assert "tags" not in _ombrel.openapi_spec("nothing")
    with pytest.raises(TypeError, match="argument 'version'"):
        _ombrel.openapi_spec(1)


def test_openapi_document_is_valid():
    @api("/items", tags=["items"], requires_permissions=True)
    class ItemsModule:
        @get("[pid]")
        def show(self, pid: Optional[int], verbose: bool = False): ...

        @put("{pid}")
        def replace(self, pid: int, name: str, price: float): ...

        @patch("{pid}")
        def rename(self, pid: int, name: Optional[str] = None): ...

        @post("")
        def create(self, name: str = "", tags: str = ""): ...

        @delete("{pid}")
        def drop(self, pid: int, hard: bool = False): ...

        @route("GET", "/health", deprecated=True, title="Health")
        def health(self): ...

    document = _ombrel.openapi_spec()
    validate(document)
    show = operations(document)[("/items/{pid}", "get")]
    # Path parameters are required even when their spec is optional.
    assert show["parameters"] == [
        {"in": "path", "name": "pid", "required": True,
         "schema": {"format": "int64", "nullable": True, "type": "integer"}},
        {"in": "query", "name": "verbose", "required": False, "schema": {"nullable": True, "type": "boolean"}},
    ]
    create = operations(document)[("/items", "post")]["requestBody"]
    assert create["required"] is False and "required" not in create["content"]["application/json"]["schema"]
    assert set(document["paths"]["/items/{pid}"]) == {"get", "put", "patch", "delete"}
    assert document["components"]["securitySchemes"]["OmbrelPermissions"]["name"] == "Authorization"



def test_template_test_may_use_the_registry():
    # The template test runs Python code; the registry lock is not held then.
    class Late:
        def get(self): ...

    class Meta(type):
        @property
        def __ombrel_template__(cls):
            _ombrel.register_route("/late", Late)
            return False

    class Sneaky(metaclass=Meta):
        def get(self): ...

    _ombrel.register_route("/sneaky", Sneaky)
    documents = []
    worker = threading.Thread(target=lambda: documents.append(_ombrel.openapi_spec()), daemon=True)
    worker.start()
    worker.join(10)
    assert documents and list(documents[0]["paths"]) == ["/sneaky"]
    assert "/late" in _ombrel.openapi_spec()["paths"]
