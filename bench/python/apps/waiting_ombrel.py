"""Waiting handlers on Ombrel: python waiting_ombrel.py PORT"""

import asyncio
import sys
import time

from ombrel_framework import _ombrel


async def wait5(request):
    await asyncio.sleep(5)
    return "waited"


async def wait1(request):
    await asyncio.sleep(1)
    return "waited"


def sleep2(request):
    time.sleep(2)
    return "slept"


def trivial_sync(request):
    return "sync"


async def trivial_async(request):
    return "async"


app = _ombrel.App()
app.route("GET", "/wait5", wait5)
app.route("GET", "/wait1", wait1)
app.route("GET", "/sleep2", sleep2)
app.route("GET", "/sync", trivial_sync)
app.route("GET", "/async", trivial_async)

if __name__ == "__main__":
    app.listen("127.0.0.1", int(sys.argv[1]))
