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
