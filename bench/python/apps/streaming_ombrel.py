"""Streamed responses on Ombrel, for bench/python/streaming.py:
STREAM_FINALLY_LOG=PATH python -m ombrel_framework run streaming_ombrel:create_app

The access log is off (the peers run theirs off). Routes:
  /plaintext          readiness probe
  /events             an event stream, one event a second, from an async generator
  /bytes?chunks=N     N pieces of 64 KiB (default 16,384: 1 GiB) from a sync generator
  /endless?trial=T    an event a second forever; its finally appends
                      "T <time.monotonic()>" to $STREAM_FINALLY_LOG
"""

import asyncio
import itertools
import os
import time

from ombrel_framework import _ombrel, settings
from ombrel_framework.responses import EventSourceResponse, StreamingResponse

PIECE = b"x" * 65536
GIB_CHUNKS = 16384


def plaintext(request):
    return "Hello, World!"


async def events(request):
    async def ticks():
        for n in itertools.count(1):
            yield f"tick {n}"
            await asyncio.sleep(1)

    return EventSourceResponse(ticks(), ping_ms=15000)


def body(request):
    chunks = int(request["query"].get("chunks", GIB_CHUNKS))

    def pieces():
        for _ in range(chunks):
            yield PIECE

    return StreamingResponse(pieces(), media_type="application/octet-stream")


async def endless(request):
    trial = request["query"].get("trial", "-")
    log = os.environ["STREAM_FINALLY_LOG"]

    async def ticks():
        try:
            for n in itertools.count(1):
                yield f"tick {n}"
                await asyncio.sleep(1)
        finally:
            stamp = time.monotonic()
            with open(log, "a") as out:
                out.write(f"{trial} {stamp:.6f}\n")

    return EventSourceResponse(ticks(), ping_ms=15000)


def create_app():
    settings.merge({"server": {"access_log": "off"}})
    app = _ombrel.App()
    app.route("GET", "/plaintext", plaintext)
    app.route("GET", "/events", events)
    app.route("GET", "/bytes", body)
    app.route("GET", "/endless", endless)
    return app
