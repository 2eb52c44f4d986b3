"""Form bodies on Starlette (request.form() through python-multipart), for
bench/python/uploads.py: TMPDIR=DIR uvicorn uploads_starlette:app. The same
routes as uploads_ombrel.py; Starlette's UploadFile keeps a file in memory up
to 1 MiB, then in a temporary file under $TMPDIR, as Ombrel does."""

from starlette.applications import Starlette
from starlette.datastructures import UploadFile
from starlette.responses import PlainTextResponse
from starlette.routing import Route


async def plaintext(request):
    return PlainTextResponse("Hello, World!")


async def upload(request):
    # The block closes the files (and removes their temporary files).
    async with request.form() as form:
        size = sum(value.size or 0 for _, value in form.multi_items() if isinstance(value, UploadFile))
    return PlainTextResponse(str(size))


async def form(request):
    async with request.form() as fields:
        count = len(fields)
    return PlainTextResponse(str(count))


app = Starlette(routes=[
    Route("/plaintext", plaintext),
    Route("/upload", upload, methods=["POST"]),
    Route("/form", form, methods=["POST"]),
])
