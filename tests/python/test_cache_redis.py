"""The "redis" cache driver beyond the table both drivers share: where it
connects and how it logs in, what callers see while Redis fails, the
awaitable forms, and two serving processes sharing one Redis."""

import asyncio
import os
import socket
import threading
import time

import httpx
import pytest

from ombrel_framework import _ombrel, cache
from ombrel_framework._ombrel import Settings
from polling import eventually
from redis_server import RedisServer, encode
from serving.server import free_port, start_server


def configure(**cache_settings):
    # Generous unless a test is about the timeout: a sanitized build on a
    # busy machine answers far slower than the default 200 ms.
    settings = Settings()
    settings.merge({"cache": {"driver": "redis", "timeout_ms": 5000, **cache_settings}})
    _ombrel.cache_configure(settings)


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis"), unix=True).start()
    yield server
    server.stop()


@pytest.fixture(autouse=True)
def fresh_cache():
    _ombrel.cache_reset()
    yield
    _ombrel.cache_reset()
    _ombrel.cache_configure(Settings())


def unavailable(call, within):
    """The RuntimeError text a call raised, checking it came within `within` seconds."""
    started = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        call()
    assert time.monotonic() - started < within
    return str(raised.value)


@pytest.mark.parametrize(
    "settings, error",
    [
        ({"connection_string": "http://127.0.0.1:1"}, "cache.connection_string: connection string must start with "
                                                      "redis://, rediss:// or unix://"),
        ({"connection_string": "redis://127.0.0.1:99999/0"}, "a port that is not a number from 1 to 65535"),
        ({"connection_string": "redis://127.0.0.1/x"}, "a db that is not a number"),
        ({"connection_string": "unix://relative.sock"}, "needs an absolute socket path"),
    ],
)
def test_bad_connection_strings_keep_the_installed_cache(settings, error):
    _ombrel.cache_set("kept", 1)
    with pytest.raises(RuntimeError, match=error):
        configure(**settings)
    assert _ombrel.cache_driver() == "memory" and _ombrel.cache_get("kept") == 1


@pytest.mark.parametrize("form", ["url", "unix", "fields"])
def test_where_it_connects_and_the_prefix(redis, form):
    redis.command("FLUSHALL")
    redis.command("SET", "foreign", "1")
    if form == "url":
        configure(connection_string=f"redis://127.0.0.1:{redis.port}/2", prefix="app1:")
    elif form == "unix":
        configure(connection_string=f"unix://{redis.socket_path}?db=2", prefix="app1:")
    else:
        configure(host="127.0.0.1", port=redis.port, db=2, prefix="app1:")
    _ombrel.cache_set("k", {"a": [1, 2]})
    with socket.create_connection(("127.0.0.1", redis.port)) as conn:
        conn.sendall(encode("SELECT", "2") + encode("GET", "app1:k") + encode("QUIT"))
        assert b'{"a":[1,2]}' in conn.makefile("rb").read()
    _ombrel.cache_clear()  # only the prefix's keys
    assert _ombrel.cache_get("k") is None and redis.command("GET", "foreign") == b"$1\r\n1\r\n"


def test_snapshot_lists_at_most_a_thousand_keys(redis):
    redis.command("FLUSHALL")
    redis.command("MSET", *[part for i in range(1100) for part in (f"ombrel:k{i:04}", "1")])
    configure(connection_string=redis.url)
    snapshot = _ombrel.cache_snapshot()
    assert snapshot["entry_count"] == 1000 and snapshot["driver"] == "redis"
    keys = [entry["key"] for entry in snapshot["entries"]]
    assert keys == sorted(keys) and keys[0].startswith("k")


def test_calls_wait_without_the_interpreter_lock():
    # A server that takes the command and never answers: the waiting call
    # must leave the interpreter to the other threads until its timeout.
    with socket.create_server(("127.0.0.1", 0)) as silent:
        port = silent.getsockname()[1]
        configure(connection_string=f"redis://127.0.0.1:{port}/0", timeout_ms=1000)
        outcome = []
        caller = threading.Thread(target=lambda: outcome.append(unavailable(lambda: _ombrel.cache_get("k"), 5)))
        caller.start()
        # A call that kept the lock would stop this loop for the whole second.
        longest_pause, last = 0.0, time.monotonic()
        while caller.is_alive():
            now = time.monotonic()
            longest_pause, last = max(longest_pause, now - last), now
        caller.join()
    assert longest_pause < 0.5
    assert outcome == [f"cache unavailable: no reply from redis://127.0.0.1:{port}/0 within 1000 ms"]


def test_a_reply_the_parser_rejects_fails_only_its_connections_calls():
    # The first connection answers nonsense; the next one answers properly.
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def serve():
        first, _ = listener.accept()
        first.recv(65536)
        first.sendall(b"?what\r\n")
        second, _ = listener.accept()
        while data := second.recv(65536):
            second.sendall(b"$-1\r\n" * data.count(b"GET"))
        first.close()

    server = threading.Thread(target=serve, daemon=True)
    server.start()
    try:
        configure(connection_string=f"redis://127.0.0.1:{port}/0")
        assert unavailable(lambda: _ombrel.cache_get("k"), 2).startswith("cache unavailable: protocol error: ")
        assert eventually(_reconnected, timeout=5)
        assert _ombrel.cache_get("k") is None
    finally:
        listener.close()


def _reconnected():
    try:
        _ombrel.cache_get("k")
        return True
    except RuntimeError:
        return False


def test_redis_unreachable_at_start_then_stopped_and_restarted(tmp_path):
    server = RedisServer(tmp_path)
    configure(connection_string=server.url, timeout_ms=300)
    text = unavailable(lambda: _ombrel.cache_set("k", 1), 1)
    assert text == f"cache unavailable: cannot connect to {server.url}: Connection refused"
    assert unavailable(lambda: _ombrel.cache_get("k"), 1) == text  # at once within the backoff, else refused again

    server.start()
    try:
        assert eventually(_reconnected, timeout=5)
        _ombrel.cache_set("k", 1)
        server.stop()
        assert unavailable(lambda: _ombrel.cache_get("k"), 1).startswith("cache unavailable: ")
        server.start()
        assert eventually(_reconnected, timeout=5)
        assert _ombrel.cache_get("k") is None  # persistence is off: a new, empty Redis
        # Restarted while no call was in flight: the next call finds the old
        # connection closed before writing to it, and opens another.
        _ombrel.cache_set("k", 2)
        server.stop()
        server.start()
        assert _ombrel.cache_get("k") is None
    finally:
        server.stop()


def test_logging_in_and_the_password_kept_out_of_sight(tmp_path):
    server = RedisServer(tmp_path, password="s3cret-pw").start()
    try:
        configure(host="127.0.0.1", port=server.port, password="wrong-pw")
        text = unavailable(lambda: _ombrel.cache_get("k"), 2)
        assert text == "cache unavailable: WRONGPASS invalid username-password pair or user is disabled."
        configure(host="127.0.0.1", port=server.port)
        assert unavailable(lambda: _ombrel.cache_get("k"), 2) == "cache error: NOAUTH Authentication required."

        configure(connection_string=f"redis://default:s3cret-pw@127.0.0.1:{server.port}/1")
        _ombrel.cache_set("k", "v")
        assert _ombrel.cache_get("k") == "v"
        shown = repr(_ombrel.cache_snapshot()) + repr(_ombrel.cache_panel_context())
        shown += _ombrel.render_template("ombrel/monitor.html", _ombrel.cache_panel_context())
        assert "s3cret" not in shown
    finally:
        server.stop()


def test_tls_checks_the_server_against_the_configured_authorities(tmp_path):
    server = RedisServer(tmp_path, tls=True).start()
    try:
        configure(connection_string=server.url, timeout_ms=5000)  # the system's CAs do not know the test's
        assert "certificate verify failed" in unavailable(lambda: _ombrel.cache_get("k"), 6)
        configure(connection_string=server.url, tls_ca_file=str(server.tls_files["ca.crt"]), timeout_ms=5000)
        _ombrel.cache_set("k", [1, "two"])
        assert _ombrel.cache_get("k") == [1, "two"]
    finally:
        server.stop()


@pytest.mark.parametrize("driver", ["memory", "redis"])
def test_awaitable_forms(redis, driver):
    if driver == "redis":
        redis.command("FLUSHALL")
        configure(connection_string=redis.url, timeout_ms=5000)

    async def loader():
        await asyncio.sleep(0)
        return {"loaded": True}

    async def scenario():
        assert await cache.get("k") is None
        await cache.set("k", [1, 2])
        assert await cache.get("k") == [1, 2] and await cache.exists("k") is True
        assert await cache.get_or_set("lazy", loader) == {"loaded": True}
        assert await cache.get_or_set("lazy", lambda: 1 / 0) == {"loaded": True}
        assert await cache.exists_or_set("e", 1) is False and await cache.exists_or_set("e", 2) is True
        assert await cache.delete_or_set("e", 3) == 3
        assert await cache.delete("e") is True and await cache.delete("e") is False
        with pytest.raises(ValueError, match="ttl must be >= 0"):
            await cache.set("k", 1, -1)
        # Many at once share the connection and each gets its own answer.
        values = await asyncio.gather(*(cache.get_or_set(f"n{i}", i) for i in range(200)))
        assert values == list(range(200))

    async def second_loop():
        assert await cache.get("k") == [1, 2]

    asyncio.run(scenario())
    asyncio.run(second_loop())  # a loop of its own, with an inbox of its own


def test_awaitable_forms_fail_within_the_timeout():
    with socket.create_server(("127.0.0.1", 0)) as silent:
        configure(connection_string=f"redis://127.0.0.1:{silent.getsockname()[1]}/0", timeout_ms=600)

        async def scenario():
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0.01)

            beat = asyncio.ensure_future(ticker())
            with pytest.raises(RuntimeError, match="within 600 ms"):
                await cache.get("k")
            beat.cancel()
            return ticks

        assert asyncio.run(scenario()) >= 5  # the loop kept running meanwhile


APP = """
from ombrel_framework import App, _ombrel, cache
settings = _ombrel.Settings()
settings.merge({"cache": {"driver": "redis", "connection_string": %r, "timeout_ms": 5000}})
_ombrel.cache_configure(settings)
app = App()

@app.post("/set/{key}")
def set_value(key: str, value: int) -> dict:
    _ombrel.cache_set(key, value)
    return {"ok": True}

@app.get("/get/{key}")
async def get_value(key: str) -> dict:
    return {"value": await cache.get(key)}

@app.get("/ping")
def ping() -> str:
    return "pong"
"""


def test_two_serving_processes_share_values_through_one_redis(redis):
    redis.command("FLUSHALL")
    servers = [start_server(APP % redis.url, quiet=True) for _ in range(2)]
    try:
        one, two = (f"http://127.0.0.1:{server.port}" for server in servers)
        for i in range(20):
            assert httpx.post(f"{one}/set/k{i}", json={"value": i}).json() == {"ok": True}
            assert httpx.get(f"{two}/get/k{i}").json() == {"value": i}
    finally:
        for server in servers:
            server.stop()


def test_the_server_serves_on_while_redis_is_unreachable():
    server = start_server(APP % f"redis://127.0.0.1:{free_port()}/0", quiet=True)
    try:
        base = f"http://127.0.0.1:{server.port}"
        answer = httpx.get(f"{base}/get/k")
        assert answer.status_code == 500 and "cache unavailable: cannot connect to" in answer.text
        assert httpx.get(f"{base}/ping").text == "pong"
    finally:
        server.stop()


def test_a_forked_child_is_told_to_configure_again(redis):
    # The child has the parent's client but not its I/O thread: waiting on
    # it would hang, so the call fails at once; configuring again works.
    redis.command("FLUSHALL")
    configure(connection_string=redis.url)
    _ombrel.cache_set("k", "parent")
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            try:
                _ombrel.cache_get("k")
            except RuntimeError as error:
                if "configure it again in this process" in str(error):
                    configure(connection_string=redis.url)
                    code = 0 if _ombrel.cache_get("k") == "parent" else 2
        finally:
            os._exit(code)
    assert os.waitpid(pid, 0)[1] == 0
    assert _ombrel.cache_get("k") == "parent"


def test_concurrent_callers_each_get_their_own_answers(redis):
    # Threads writing their own commands and an event loop's batches share
    # one connection: a reply handed to the wrong caller shows as a value
    # that is not the one that caller stored.
    redis.command("FLUSHALL")
    configure(connection_string=redis.url, timeout_ms=5000)
    wrong = []

    def thread_calls(t):
        for n in range(300):
            _ombrel.cache_set(f"t{t}:{n}", [t, n])
            if _ombrel.cache_get(f"t{t}:{n}") != [t, n] or _ombrel.cache_exists_or_set(f"t{t}:{n}", 0) is not True:
                wrong.append((t, n))

    async def loop_calls():
        for n in range(30):
            keys = [f"a{n}:{i}" for i in range(20)]
            got = await asyncio.gather(*(cache.get_or_set(key, key) for key in keys))
            if got != keys:
                wrong.append(("async", n))

    threads = [threading.Thread(target=thread_calls, args=(t,)) for t in range(6)]
    threads.append(threading.Thread(target=lambda: asyncio.run(loop_calls())))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []
