"""bench/python/static_files.py: uvicorn static_starlette:app. The same
routes as static_ombrel.py: StaticFiles under /static, /json behind
GZipMiddleware at level 6, and /big through FileResponse."""

import os

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.gzip import GZipMiddleware
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse
from starlette.routing import Mount, Route
from starlette.staticfiles import StaticFiles

ROOT = os.environ["STATIC_ROOT"]
DOCUMENT = {"items": [{"id": n, "name": f"item {n}", "price": n * 1.25, "tags": ["red", "large"]}
                      for n in range(1500)]}


async def plaintext(request):
    return PlainTextResponse("Hello, World!")


async def document(request):
    return JSONResponse(DOCUMENT)


async def big(request):
    return FileResponse(os.path.join(ROOT, "big.bin"))


app = Starlette(
    routes=[
        Route("/plaintext", plaintext),
        Route("/json", document),
        Route("/big", big),
        Mount("/static", StaticFiles(directory=ROOT)),
    ],
    middleware=[Middleware(GZipMiddleware, minimum_size=1024, compresslevel=6)],
)
