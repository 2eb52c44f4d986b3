"""Streamed responses on Starlette (and sse-starlette), for
bench/python/streaming.py: uvicorn streaming_starlette:app. The same routes as
streaming_ombrel.py but /endless."""

import asyncio
import itertools

from sse_starlette import EventSourceResponse
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse, StreamingResponse
from starlette.routing import Route

PIECE = b"x" * 65536
GIB_CHUNKS = 16384


async def plaintext(request):
    return PlainTextResponse("Hello, World!")


async def events(request):
    async def ticks():
        for n in itertools.count(1):
            yield {"data": f"tick {n}"}
            await asyncio.sleep(1)

    return EventSourceResponse(ticks(), ping=15)


async def body(request):
    chunks = int(request.query_params.get("chunks", GIB_CHUNKS))

    def pieces():
        for _ in range(chunks):
            yield PIECE

    return StreamingResponse(pieces(), media_type="application/octet-stream")


app = Starlette(routes=[
    Route("/plaintext", plaintext),
    Route("/events", events),
    Route("/bytes", body),
])
