"""Topics across processes: two serving processes share one Redis through
`server.pubsub_url`; a publish in either reaches the sockets of both, once
each and in one order, and survives Redis going away and coming back."""

import asyncio
import os
import re
import time

import httpx
import pytest

from polling import eventually
from redis_server import RedisServer
from serving.server import start_server

from websockets.asyncio.client import connect

PASSWORD = "s3cret-pw"

APP = r"""
from ombrel_framework import _ombrel, settings
settings.merge({"server": {"pubsub_url": %r}, "cache": {"prefix": "t:"}})
app = _ombrel.App()

async def room(ws):
    await ws.accept()
    ws.subscribe(ws.request["params"]["name"])
    async for message in ws:
        pass

def publish(request):
    topic, first, count = request["params"]["topic"], int(request["query"]["first"]), int(request["query"]["n"])
    counts = [app.publish(topic, f"m{i}") for i in range(first, first + count)]
    counts.append(app.publish(topic, b"\x00binary"))
    return {"counts": counts}

app.websocket("/room/{name}", room)
app.route("POST", "/publish/{topic}", publish)
"""


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis"), password=PASSWORD).start()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def servers(redis):
    running = [start_server(APP % redis.url) for _ in range(2)]
    yield running
    for server in running:
        server.stop()


def subscribers(redis, channel):
    # PUBSUB NUMSUB answers [channel, count]: the count is the last integer.
    return int(redis.command("PUBSUB", "NUMSUB", channel).rsplit(b":", 1)[1])


def publish(server, topic, first, n):
    answer = httpx.post(f"http://127.0.0.1:{server.port}/publish/{topic}", params={"first": first, "n": n}, timeout=10)
    return answer.json()["counts"]


def stderr_so_far(server):
    # The module's servers keep running: read what they wrote without waiting.
    os.set_blocking(server.proc.stderr.fileno(), False)
    server.stderr += server.proc.stderr.read() or b""
    return server.stderr.decode()


async def receive(ws, n):
    return [await asyncio.wait_for(ws.recv(), 10) for _ in range(n)]


def test_a_publish_reaches_both_processes_once_each_in_order(redis, servers):
    one, two = servers

    async def main():
        async with connect(f"ws://127.0.0.1:{one.port}/room/news") as near, \
                connect(f"ws://127.0.0.1:{two.port}/room/news") as far:
            assert eventually(lambda: subscribers(redis, "t:news") == 2)
            counts = await asyncio.to_thread(publish, two, "news", 0, 50)
            assert counts == [2] * 51
            expected = [f"m{i}" for i in range(50)] + [b"\x00binary"]
            assert await receive(near, 51) == expected
            assert await receive(far, 51) == expected
            # A second local copy would arrive before this one.
            assert await asyncio.to_thread(publish, one, "news", 50, 1) == [2, 2]
            assert await receive(far, 2) == await receive(near, 2) == ["m50", b"\x00binary"]
            assert await asyncio.to_thread(publish, one, "nobody", 0, 1) == [0, 0]
        # The last socket gone, the process leaves the channel.
        assert eventually(lambda: subscribers(redis, "t:news") == 0)

    asyncio.run(main())


def test_redis_restarted_mid_run_loses_publishes_then_resubscribes(redis, servers):
    one, two = servers

    async def main():
        async with connect(f"ws://127.0.0.1:{one.port}/room/alerts") as near, \
                connect(f"ws://127.0.0.1:{two.port}/room/alerts") as far:
            assert eventually(lambda: subscribers(redis, "t:alerts") == 2)
            redis.stop()
            started = time.monotonic()
            assert await asyncio.to_thread(publish, one, "alerts", 0, 3) == [0] * 4
            assert time.monotonic() - started < 5  # failed, not queued until Redis returns
            redis.start()
            # Nobody asks again: each process's subscriber SUBSCRIBEs by itself.
            assert eventually(lambda: subscribers(redis, "t:alerts") == 2)
            # The publisher may still be waiting out its backoff: a lost try delivers nothing.
            assert await asyncio.to_thread(eventually, lambda: publish(two, "alerts", 3, 0) == [2])
            assert await asyncio.to_thread(publish, two, "alerts", 3, 1) == [2, 2]
            expected = [b"\x00binary", "m3", b"\x00binary"]
            assert await receive(near, 3) == await receive(far, 3) == expected

    asyncio.run(main())
    assert eventually(lambda: 'publish to "alerts" lost' in stderr_so_far(one))
    for server in servers:
        log = stderr_so_far(server)
        assert "subscriptions lost" in log and "subscribed again" in log
        assert PASSWORD not in log


@pytest.mark.parametrize("url, error", [
    ("http://127.0.0.1:1", "server.pubsub_url: connection string must start with redis://, rediss:// or unix://"),
    ("redis://:hidden@127.0.0.1/x", "server.pubsub_url: connection string has a db that is not a number"),
])
def test_a_bad_url_stops_the_test_client_as_it_stops_listen(url, error):
    from ombrel_framework import _ombrel, settings
    from ombrel_framework.testing import TestClient

    kept = settings.get("server")
    settings.merge({"server": {"pubsub_url": url}})
    try:
        app = _ombrel.App()
        app.route("GET", "/", lambda request: "ok")
        with pytest.raises(RuntimeError, match=re.escape(error)) as raised:
            TestClient(app).get("/")
        assert "hidden" not in str(raised.value)
    finally:
        settings.merge({"server": kept or {}})
    with pytest.raises(RuntimeError, match="server exited early") as exited:
        start_server(APP % url)
    assert f"RuntimeError: {error}" in str(exited.value) and "hidden" not in str(exited.value)
