"""The msgspec body route on Litestar (served by uvicorn)."""

from litestar import Litestar, post

from bench_models import OrderStruct


@post("/echo/msgspec", status_code=200)
async def echo_msgspec(data: OrderStruct) -> OrderStruct:
    return data


app = Litestar([echo_msgspec])
