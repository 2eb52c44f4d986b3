"""Ombrel's WebSocket benchmark app: echo, and a topic with a publish trigger."""

import os
import sys
import time

from ombrel_framework import _ombrel, settings

settings.merge({"server": {"access_log": "off"}})
if os.environ.get("PUBSUB_URL"):  # the relay run: topics across processes over Redis
    settings.merge({"server": {"pubsub_url": os.environ["PUBSUB_URL"]}})
app = _ombrel.App()


async def echo(ws):
    await ws.accept()
    async for message in ws:
        await ws.send(message)


async def subscriber(ws):
    await ws.accept()
    ws.subscribe("bench")
    await ws.send("subscribed")
    async for _ in ws:
        pass


def publish(request):
    started = time.perf_counter()
    count = app.publish("bench", "x" * 32)
    return {"count": count, "publish_ms": round((time.perf_counter() - started) * 1000, 3)}


app.websocket("/echo", echo)
app.websocket("/sub", subscriber)
app.route("GET", "/publish", publish)

if __name__ == "__main__":
    try:
        app.listen(sys.argv[1], int(sys.argv[2]))
    except KeyboardInterrupt:
        pass
