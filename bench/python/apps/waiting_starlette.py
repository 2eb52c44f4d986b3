"""Waiting handlers on Starlette (served by uvicorn). Awaiting routes are
`async def`; the sleeping and the trivial sync routes are plain functions,
which Starlette runs on its thread pool."""

import asyncio
import time

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route


async def wait5(request):
    await asyncio.sleep(5)
    return PlainTextResponse("waited")


async def wait1(request):
    await asyncio.sleep(1)
    return PlainTextResponse("waited")


def sleep2(request):
    time.sleep(2)
    return PlainTextResponse("slept")


def trivial_sync(request):
    return PlainTextResponse("sync")


async def trivial_async(request):
    return PlainTextResponse("async")


app = Starlette(
    routes=[
        Route("/wait5", wait5),
        Route("/wait1", wait1),
        Route("/sleep2", sleep2),
        Route("/sync", trivial_sync),
        Route("/async", trivial_async),
    ]
)
