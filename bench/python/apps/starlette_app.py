"""The three benchmark routes on Starlette (served by uvicorn and by Granian)."""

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


app = Starlette(
    routes=[
        Route("/plaintext", plaintext),
        Route("/json", json_message),
        Route("/users/{id}", user),
    ]
)
