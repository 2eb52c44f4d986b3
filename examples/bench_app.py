"""The benchmark's routes on Ombrel:
python examples/bench_app.py [--access-log FORMAT] [HOST] PORT
or, in N worker processes through the command line (from examples/):
BENCH_ACCESS_LOG=FORMAT python -m ombrel_framework run bench_app:create_app --workers N

Kept in step with the peers' apps under bench/python/apps: the same paths,
the same bodies, synchronous handlers (the fastest kind on every server).
The typed route is a class-based API: its parameters are bound and
converted by the native core from the method's type hints. The model routes
(an order POSTed, validated and echoed: pydantic, msgspec, a dataclass) and
the three-level dependency chain are typed function routes; the pydantic and
msgspec routes are left out where those libraries are not installed.
"""

import os
import sys
from dataclasses import dataclass
from typing import Annotated, Any, Dict, List, Optional

from ombrel_framework import Depends, _ombrel, settings
from ombrel_framework.api import api, get


def plaintext(request):
    return "Hello, World!"


def json_message(request):
    return {"message": "Hello, World!"}


def user(request):
    return {"id": request["params"]["id"], "q": request["query"].get("q", "")}


@api("/items")
class ItemsModule:
    def __init__(self, request: Dict[str, Any]) -> None:
        self.request = request

    @get("{item_id}")
    def show(self, item_id: int, limit: int = 20, active: bool = False) -> Dict[str, Any]:
        return {"item_id": item_id, "limit": limit, "active": active}


# --- typed function routes (kept in step with bench/python/apps/bench_models.py) ---


@dataclass
class AddressData:
    street: str
    city: str
    postcode: str
    country: str


@dataclass
class LineData:
    sku: str
    quantity: int
    price: float


@dataclass
class OrderData:
    id: int
    customer: str
    email: str
    active: bool
    score: float
    priority: int
    tags: List[str]
    address: AddressData
    lines: List[LineData]
    note: Optional[str] = None


def echo_dataclass(order: OrderData) -> OrderData:
    return order


def config() -> dict:
    return {"db": "main"}


def database(cfg: Annotated[dict, Depends(config)]) -> str:
    return f"db:{cfg['db']}"


def current_user(db: Annotated[str, Depends(database)], token: str = "anon") -> dict:
    return {"name": token, "db": db}


def whoami(user: Annotated[dict, Depends(current_user)]) -> dict:
    return user


def add_model_routes(app) -> None:
    app.post("/echo/dataclass")(echo_dataclass)
    app.get("/deps")(whoami)
    try:
        from pydantic import BaseModel
    except ImportError:
        pass
    else:
        class Address(BaseModel):
            street: str
            city: str
            postcode: str
            country: str

        class Line(BaseModel):
            sku: str
            quantity: int
            price: float

        class Order(BaseModel):
            id: int
            customer: str
            email: str
            active: bool
            score: float
            priority: int
            tags: List[str]
            address: Address
            lines: List[Line]
            note: Optional[str] = None

        def echo_pydantic(order: Order) -> Order:
            return order

        app.post("/echo/pydantic")(echo_pydantic)
    try:
        import msgspec
    except ImportError:
        pass
    else:
        class AddressStruct(msgspec.Struct):
            street: str
            city: str
            postcode: str
            country: str

        class LineStruct(msgspec.Struct):
            sku: str
            quantity: int
            price: float

        class OrderStruct(msgspec.Struct):
            id: int
            customer: str
            email: str
            active: bool
            score: float
            priority: int
            tags: List[str]
            address: AddressStruct
            lines: List[LineStruct]
            note: Optional[str] = None

        def echo_msgspec(order: OrderStruct) -> OrderStruct:
            return order

        app.post("/echo/msgspec")(echo_msgspec)


# The access-log format of an App made by create_app: the command line
# passes no arguments to a factory, so it comes from the environment.
ACCESS_LOG_VARIABLE = "BENCH_ACCESS_LOG"


def create_app(access_log=None):
    """The App with the plain function routes; the command line mounts the
    class-based routes itself, main() does it below."""
    access_log = access_log or os.environ.get(ACCESS_LOG_VARIABLE)
    if access_log:
        settings.merge({"server": {"access_log": access_log}})
    app = _ombrel.App()
    app.route("GET", "/plaintext", plaintext)
    app.route("GET", "/json", json_message)
    app.route("GET", "/users/{id}", user)
    add_model_routes(app)
    return app


def main(argv):
    access_log = None
    if argv[:1] == ["--access-log"] and len(argv) > 1:
        access_log, argv = argv[1], argv[2:]
    if len(argv) not in (1, 2):
        sys.exit("usage: python examples/bench_app.py [--access-log FORMAT] [HOST] PORT")
    host, port = ("127.0.0.1", argv[0]) if len(argv) == 1 else argv
    app = create_app(access_log)
    app.mount_routes()
    try:
        app.listen(host, int(port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
