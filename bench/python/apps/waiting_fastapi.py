"""Waiting handlers on FastAPI (served by uvicorn). Awaiting routes are
`async def`; the sleeping and the trivial sync routes are `def`, which
FastAPI runs on its thread pool."""

import asyncio
import time

from fastapi import FastAPI
from fastapi.responses import PlainTextResponse

app = FastAPI()


@app.get("/wait5", response_class=PlainTextResponse)
async def wait5():
    await asyncio.sleep(5)
    return "waited"


@app.get("/wait1", response_class=PlainTextResponse)
async def wait1():
    await asyncio.sleep(1)
    return "waited"


@app.get("/sleep2", response_class=PlainTextResponse)
def sleep2():
    time.sleep(2)
    return "slept"


@app.get("/sync", response_class=PlainTextResponse)
def trivial_sync():
    return "sync"


@app.get("/async", response_class=PlainTextResponse)
async def trivial_async():
    return "async"
