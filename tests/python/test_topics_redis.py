"""Topics across processes: two serving processes share one Redis through
`server.pubsub_url`; a publish in either reaches the sockets of both, once
each and in one order, and survives Redis going away and coming back."""

import asyncio
import os
import re
import socket
import threading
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
settings.merge(%r)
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
    running = [start_server(app_for(redis.url)) for _ in range(2)]
    yield running
    for server in running:
        server.stop()


def app_for(url, **cache):
    return APP % {"server": {"pubsub_url": url}, "cache": {"prefix": "t:", **cache}}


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
        start_server(app_for(url))
    assert f"RuntimeError: {error}" in str(exited.value) and "hidden" not in str(exited.value)


@pytest.mark.parametrize("transport", ["unix", "tls"])
def test_topics_travel_over_a_unix_socket_and_over_tls(tmp_path, transport):
    redis = RedisServer(tmp_path, password=PASSWORD, unix=transport == "unix", tls=transport == "tls").start()
    extra = {"tls_ca_file": str(redis.tls_files["ca.crt"])} if transport == "tls" else {}
    server = start_server(app_for(redis.url, **extra))
    try:
        async def main():
            async with connect(f"ws://127.0.0.1:{server.port}/room/wire") as ws:
                # Until the subscription is in place a probe reaches nobody; the one that counts one arrives.
                assert await asyncio.to_thread(eventually, lambda: publish(server, "wire", 0, 0) == [1])
                assert await asyncio.to_thread(publish, server, "wire", 0, 1) == [1, 1]
                assert await receive(ws, 3) == [b"\x00binary", "m0", b"\x00binary"]

        asyncio.run(main())
    finally:
        server.stop()
        redis.stop()
    assert PASSWORD not in server.stderr.decode()


class FreezingProxy:
    """Forwards TCP connections to `port`; `freeze()` makes the connections
    open now swallow everything in both directions while staying open (a
    peer that died without a word), and later connections forward again."""

    def __init__(self, port):
        self.port_to = port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.frozen = False
        self.sockets = []
        self.generation = 0
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.port_to))
            self.sockets += [client, upstream]
            generation = self.generation
            for source, sink in ((client, upstream), (upstream, client)):
                threading.Thread(target=self.pump, args=(source, sink, generation), daemon=True).start()

    def pump(self, source, sink, generation):
        try:
            while data := source.recv(65536):
                if self.generation == generation:
                    sink.sendall(data)
        except OSError:
            pass

    def freeze(self):
        self.generation += 1

    def close(self):
        self.listener.close()
        for sock in self.sockets:
            sock.close()


def test_a_subscriber_connection_that_goes_quiet_is_replaced(redis, servers):
    proxy = FreezingProxy(redis.port)
    quiet = start_server(app_for(redis.url.replace(str(redis.port), str(proxy.port))))
    try:
        async def main():
            async with connect(f"ws://127.0.0.1:{quiet.port}/room/quiet") as ws:
                assert await asyncio.to_thread(eventually, lambda: subscribers(redis, "t:quiet") == 1)
                proxy.freeze()
                # Redis still holds the frozen connection; the replacement makes two.
                assert await asyncio.to_thread(eventually, lambda: subscribers(redis, "t:quiet") == 2, 10)
                assert await asyncio.to_thread(publish, servers[0], "quiet", 0, 1) == [2, 2]
                assert await receive(ws, 2) == ["m0", b"\x00binary"]

        asyncio.run(main())
    finally:
        quiet.stop()
        proxy.close()
    log = quiet.stderr.decode()
    assert "subscriptions lost: no answer from" in log and "subscribed again" in log
    assert PASSWORD not in log
