"""The benchmark routes on Starlette (served by uvicorn and by Granian)."""

from starlette.applications import Starlette
from starlette.responses import JSONResponse, PlainTextResponse
from starlette.routing import Route


async def plaintext(request):
    return PlainTextResponse("Hello, World!")


async def json_message(request):
    return JSONResponse({"message": "Hello, World!"})


async def user(request):
    return JSONResponse(
        {"id": request.path_params["id"], "q": request.query_params.get("q", "")}
    )


TRUE = {"1", "true", "yes", "on"}


async def item(request):
    # Parsed by hand: what FastAPI and Ombrel do from the type hints.
    query = request.query_params
    try:
        item_id = int(request.path_params["id"])
        limit = int(query.get("limit", "20"))
    except ValueError:
        return PlainTextResponse("bad parameter", status_code=400)
    active = query.get("active", "").lower() in TRUE
    return JSONResponse({"item_id": item_id, "limit": limit, "active": active})


app = Starlette(
    routes=[
        Route("/plaintext", plaintext),
        Route("/json", json_message),
        Route("/users/{id}", user),
        Route("/items/{id}", item),
    ]
)
