"""The benchmark routes on FastAPI (served by uvicorn)."""

from fastapi import FastAPI
from fastapi.responses import PlainTextResponse

app = FastAPI()


@app.get("/plaintext", response_class=PlainTextResponse)
async def plaintext():
    return "Hello, World!"


@app.get("/json")
async def json_message():
    return {"message": "Hello, World!"}


@app.get("/users/{id}")
async def user(id: str, q: str = ""):
    return {"id": id, "q": q}


@app.get("/items/{item_id}")
async def item(item_id: int, limit: int = 20, active: bool = False):
    return {"item_id": item_id, "limit": limit, "active": active}


# --- typed routes: bodies validated and echoed, a chain of dependencies ---------

from typing import Annotated  # noqa: E402

from fastapi import Depends  # noqa: E402

from bench_models import Order  # noqa: E402


@app.post("/echo/pydantic")
async def echo_pydantic(order: Order) -> Order:
    return order


# FastAPI validates a dataclass body through pydantic as well: the dataclass
# route is compared with the same pydantic model.
@app.post("/echo/dataclass")
async def echo_dataclass(order: Order) -> Order:
    return order


async def config() -> dict:
    return {"db": "main"}


async def database(cfg: Annotated[dict, Depends(config)]) -> str:
    return f"db:{cfg['db']}"


async def current_user(db: Annotated[str, Depends(database)], token: str = "anon") -> dict:
    return {"name": token, "db": db}


@app.get("/deps")
async def whoami(user: Annotated[dict, Depends(current_user)]) -> dict:
    return user
