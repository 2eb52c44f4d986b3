"""WebSockets against a real server: the handler API through the `websockets`
client, the protocol through hand-built frames (cases after the Autobahn
chapters), and the handshake checks that keep requests from the handler."""

import asyncio
import json
import os
import signal
import socket
import struct
import time

import httpx
import pytest

from polling import eventually
from serving.server import start_server

from websockets.asyncio.client import connect
from websockets.exceptions import ConnectionClosed, InvalidStatus

APP = r"""
import asyncio, json
from ombrel_framework import _ombrel, settings
from ombrel_framework.websockets import WebSocketDisconnect
settings.merge({"server": {"websocket_send_buffer_bytes": 65536, "websocket_ping_ms": 400}})
app = _ombrel.App()
seen = {"guarded": 0, "disconnects": []}

async def echo(ws):
    await ws.accept()
    async for message in ws:
        await ws.send(message)

async def small(ws):
    await ws.accept()
    async for message in ws:
        await ws.send(message)

async def info(ws):
    await ws.accept(headers={"x-extra": "yes"})
    request = ws.request
    await ws.send({"path": request["path"], "params": request["params"], "query": request["query"],
                   "body": request["body"], "keys": sorted(request)})
    await ws.close(4000, "done")

async def chosen(ws):
    offered = [p.strip() for p in ws.request["headers"].get("sec-websocket-protocol", "").split(",") if p.strip()]
    await ws.accept(subprotocol=offered[-1] if offered else None)
    await ws.send(offered[-1] if offered else "none")
    await ws.receive()

async def guarded(ws):
    seen["guarded"] += 1
    await ws.accept()
    await ws.send("in")
    await ws.receive()

async def refused(ws):
    return

async def raising(ws):
    await ws.accept()
    await ws.receive()
    raise ValueError("handler broke on purpose")

async def room(ws):
    await ws.accept()
    ws.subscribe(ws.request["params"]["name"])
    try:
        async for message in ws:
            count = app.publish(ws.request["params"]["name"], {"said": message})
            await ws.send(f"count {count}")
    except WebSocketDisconnect as gone:
        seen["disconnects"].append(gone.code)
        raise
    seen["disconnects"].append("loop ended")

async def lagging(ws):
    await ws.accept()
    ws.subscribe("firehose")
    await ws.receive()

async def watch(ws):
    try:
        await ws.accept()
        await ws.receive()
    except WebSocketDisconnect as gone:
        seen["disconnects"].append(gone.code)

app.websocket("/echo", echo, max_message_bytes=70000)
app.websocket("/small", small, max_message_bytes=100)
app.websocket("/deflate", echo, compression=True)
app.websocket("/info/{id}", info)
app.websocket("/proto", chosen, subprotocols=("chat.v1", "chat.v2"))
app.websocket("/guarded", guarded, origins=["https://good.example"])
app.websocket("/refused", refused)
app.websocket("/raising", raising)
app.websocket("/room/{name}", room)
app.websocket("/lagging", lagging)
app.websocket("/watch", watch)
app.route("GET", "/plain", lambda request: "plain")
app.route("GET", "/seen", lambda request: seen)
app.route("GET", "/firehose", lambda request: {"taken": sum(app.publish("firehose", "x" * 8192) for _ in range(200))})
"""


@pytest.fixture(scope="module")
def server():
    running = start_server(APP)
    yield running
    running.stop()


def url(server, path):
    return f"ws://127.0.0.1:{server.port}{path}"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 20))


# --- hand-built frames ---------------------------------------------------------------

KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    size = len(payload)
    mask_bit = 0x80 if masked else 0
    if size < 126:
        head += bytes([mask_bit | size])
    elif size < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", size)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", size)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_frame(code, reason=b""):
    return frame(0x8, struct.pack("!H", code) + reason)


class RawClient:
    def __init__(self, server, path, extra=""):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        self.sock.sendall(
            f"GET {path} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n".encode()
        )
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._recv()
        self.head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)

    def _recv(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise EOFError
        return data

    def _take(self, n):
        while len(self.buffer) < n:
            self.buffer += self._recv()
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def read_frame(self):
        """(opcode, payload) of the next frame other than a ping."""
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._take(8))[0]
            opcode, payload = first & 0x0F, self._take(size)
            if opcode != 0x9:
                return opcode, payload

    def close_code(self):
        opcode, payload = self.read_frame()
        assert opcode == 0x8, (opcode, payload[:40])
        return struct.unpack("!H", payload[:2])[0]

    def close(self):
        self.sock.close()


LENGTHS = [0, 125, 126, 65535, 65536]


@pytest.mark.parametrize("size", LENGTHS)
def test_payload_lengths_echo_whole(server, size):
    client = RawClient(server, "/echo")
    try:
        payload = bytes(i % 251 for i in range(size))
        client.sock.sendall(frame(0x2, payload))
        assert client.read_frame() == (0x2, payload)
    finally:
        client.close()


def test_fragmented_message_and_ping_between_fragments(server):
    client = RawClient(server, "/echo")
    try:
        client.sock.sendall(
            frame(0x1, b"Hel", fin=False) + frame(0x9, b"mid") + frame(0x0, b"lo ", fin=False) + frame(0x0, b"there")
        )
        assert client.read_frame() == (0xA, b"mid")  # the pong echoes the ping's payload
        assert client.read_frame() == (0x1, b"Hello there")
    finally:
        client.close()


# One row per case: (path, frames the client sends, the close code the server answers).
PROTOCOL_FAULTS = [
    ("/echo", frame(0x9, b"p" * 126), 1002),  # control frame over 125 bytes
    ("/echo", frame(0x9, b"ping", fin=False), 1002),  # fragmented control frame
    ("/echo", frame(0x1, b"x", rsv=0b100), 1002),  # reserved bit without an extension
    ("/echo", frame(0x3, b"x"), 1002),  # reserved data opcode
    ("/echo", frame(0xB, b"x"), 1002),  # reserved control opcode
    ("/echo", frame(0x0, b"x"), 1002),  # continuation with nothing to continue
    ("/echo", frame(0x1, b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80"), 1007),  # invalid UTF-8
    ("/echo", close_frame(999), 1002),
    ("/echo", close_frame(1004), 1002),
    ("/echo", close_frame(1005), 1002),
    ("/echo", close_frame(1016), 1002),
    ("/echo", close_frame(2999), 1002),
    ("/echo", frame(0x8, b"\x03"), 1002),  # a close payload of one byte
    ("/small", frame(0x2, b"x" * 101), 1009),
    ("/small", frame(0x1, b"x" * 60, fin=False) + frame(0x0, b"x" * 60), 1009),
    ("/echo", frame(0x1, b"unmasked", masked=False), 1002),
]


@pytest.mark.parametrize("path, sent, expected", PROTOCOL_FAULTS)
def test_protocol_faults_close_with_their_code(server, path, sent, expected):
    client = RawClient(server, path)
    try:
        client.sock.sendall(sent)
        assert client.close_code() == expected
    finally:
        client.close()


def test_close_handshake_echoes_the_code(server):
    client = RawClient(server, "/echo")
    try:
        client.sock.sendall(close_frame(1000, b"bye"))
        assert client.close_code() == 1000
        with pytest.raises(EOFError):
            client.read_frame()
    finally:
        client.close()


def test_silent_peer_is_pinged_then_dropped(server):
    client = RawClient(server, "/echo")
    try:
        started = time.monotonic()
        first, _ = client._take(2)
        assert first & 0x0F == 0x9  # a ping within websocket_ping_ms (400 ms)
        with pytest.raises((EOFError, ConnectionResetError)):
            while True:
                client._take(1)
        assert time.monotonic() - started < 5
    finally:
        client.close()


# --- the handshake -----------------------------------------------------------------------


def handshake(server, path, fields):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n{fields}\r\n".encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            data = sock.recv(4096)
            if not data:
                break
            answer += data
    return answer


GOOD = f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {KEY}\r\nSec-WebSocket-Version: 13\r\n"

HANDSHAKES = [
    (GOOD.replace(KEY, "not-a-key"), b"400"),
    (GOOD.replace(KEY, "dGhlIHNhbXBsZSBub25jZQ"), b"400"),  # no padding: not 16 bytes
    (GOOD.replace("Version: 13", "Version: 8"), b"426"),
    (GOOD.replace("Sec-WebSocket-Version: 13\r\n", ""), b"426"),
    (GOOD.replace("Connection: Upgrade", "Connection: keep-alive"), b"400"),
    (GOOD + "Origin: https://evil.example\r\n", b"403"),
    (GOOD, b"403"),  # no Origin at all
]


@pytest.mark.parametrize("fields, status", HANDSHAKES)
def test_bad_handshakes_never_reach_the_handler(server, fields, status):
    answer = handshake(server, "/guarded", fields)
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    if status == b"426":
        assert b"sec-websocket-version: 13" in answer.lower()
    seen = httpx.get(f"http://127.0.0.1:{server.port}/seen").json()
    assert seen["guarded"] == 0


def test_listed_origin_reaches_the_handler(server):
    async def main():
        async with connect(url(server, "/guarded"), origin="https://good.example") as ws:
            return await ws.recv()

    assert run(main()) == "in"


def test_routing_between_http_and_websocket(server):
    base = f"http://127.0.0.1:{server.port}"
    answer = httpx.get(base + "/echo")
    assert answer.status_code == 426 and answer.headers["upgrade"] == "websocket"
    assert httpx.get(base + "/plain").text == "plain"
    assert handshake(server, "/plain", GOOD).startswith(b"HTTP/1.1 404")
    assert handshake(server, "/nowhere", GOOD).startswith(b"HTTP/1.1 404")


# --- the handler API through the websockets client --------------------------------------


@pytest.mark.parametrize("path", ["/echo", "/deflate"])
def test_echo_interop_with_and_without_compression(server, path):
    async def main():
        compression = "deflate" if path == "/deflate" else None
        async with connect(url(server, path), compression=compression) as ws:
            extensions = ws.response.headers.get("Sec-WebSocket-Extensions", "")
            got = []
            for message in ["hello", "é" * 1000, b"\x00\xff" * 3000, ""]:
                await ws.send(message)
                got.append(await ws.recv())
            return extensions, got

    extensions, got = run(main())
    assert got == ["hello", "é" * 1000, b"\x00\xff" * 3000, ""]
    assert ("permessage-deflate" in extensions) == (path == "/deflate")


def test_request_dict_headers_and_close_code(server):
    async def main():
        async with connect(url(server, "/info/7?x=1")) as ws:
            assert ws.response.headers["x-extra"] == "yes"
            message = json.loads(await ws.recv())
            with pytest.raises(ConnectionClosed) as closed:
                await ws.recv()
            return message, closed.value.rcvd.code, closed.value.rcvd.reason

    message, code, reason = run(main())
    assert message == {
        "path": "/info/7",
        "params": {"id": "7"},
        "query": {"x": "1"},
        "body": "",
        "keys": sorted(message["keys"]),
    }
    assert len(message["keys"]) == 7
    assert (code, reason) == (4000, "done")


def test_subprotocol_is_one_offered_and_listed(server):
    async def main(offered):
        async with connect(url(server, "/proto"), subprotocols=offered) as ws:
            return ws.subprotocol, await ws.recv()

    assert run(main(["chat.v1", "chat.v2"])) == ("chat.v2", "chat.v2")
    with pytest.raises(InvalidStatus) as refused:
        run(main(["chat.v1", "other"]))  # the handler picks one the route does not list: it raises
    assert refused.value.response.status_code == 500
    assert eventually(lambda: b"was not offered by the client and listed by the route" in server_stderr(server))


def server_stderr(server):
    # The module's server keeps running: read what it wrote so far without waiting.
    os.set_blocking(server.proc.stderr.fileno(), False)
    chunk = server.proc.stderr.read() or b""
    server.stderr += chunk
    return server.stderr


def test_handler_returning_before_accept_refuses_with_403(server):
    with pytest.raises(InvalidStatus) as refused:
        run(connect(url(server, "/refused")).__aenter__())
    assert refused.value.response.status_code == 403


def test_raising_handler_closes_with_1011_and_logs_its_traceback(server):
    async def main():
        async with connect(url(server, "/raising")) as ws:
            await ws.send("go")
            with pytest.raises(ConnectionClosed) as closed:
                await ws.recv()
            return closed.value.rcvd.code

    assert run(main()) == 1011
    assert eventually(lambda: b"ValueError: handler broke on purpose" in server_stderr(server))


def test_topic_fan_out_reaches_every_subscriber(server):
    async def main():
        clients = [await connect(url(server, "/room/lobby")).__aenter__() for _ in range(3)]
        other = await connect(url(server, "/room/elsewhere")).__aenter__()
        try:
            await clients[0].send("hi")
            received = [json.loads(await c.recv()) for c in clients]
            count = await clients[0].recv()
            # The sender's own publish reply may come before or after its copy.
            assert count == "count 3" or json.loads(count) == {"said": "hi"}
            await other.send("alone")
            alone = [await other.recv(), await other.recv()]
        finally:
            for c in clients + [other]:
                await c.close()
        return received, alone

    received, alone = run(main())
    assert received == [{"said": "hi"}] * 3
    assert "count 1" in alone
    assert eventually(lambda: httpx.get(f"http://127.0.0.1:{server.port}/seen").json()["disconnects"].count("loop ended") >= 4)


def test_lagging_subscriber_is_closed_with_1008(server):
    async def main():
        async with connect(url(server, "/lagging"), max_queue=1) as ws:
            await asyncio.sleep(0.1)
            # 200 messages of 8 KiB against a 64 KiB send buffer, none read.
            taken = httpx.get(f"http://127.0.0.1:{server.port}/firehose").json()["taken"]
            with pytest.raises(ConnectionClosed) as closed:
                while True:
                    await ws.recv()
            return taken, closed.value.rcvd.code

    taken, code = run(main())
    assert code == 1008


def test_access_log_writes_one_line_per_socket(server):
    async def main():
        async with connect(url(server, "/echo")) as ws:
            await ws.send("x")
            await ws.recv()

    run(main())
    os.set_blocking(server.proc.stdout.fileno(), False)
    assert eventually(lambda: b"/echo" in (server.proc.stdout.read() or b""))


SHUTDOWN_APP = r"""
from ombrel_framework import _ombrel, settings
from ombrel_framework.websockets import WebSocketDisconnect
settings.merge({"server": {"shutdown_grace_ms": 2000}})
app = _ombrel.App()

async def watch(ws):
    await ws.accept()
    try:
        await ws.receive()
    except WebSocketDisconnect as gone:
        print("handler saw", gone.code, flush=True)

app.websocket("/watch", watch)
"""


def test_shutdown_closes_sockets_with_1001():
    server = start_server(SHUTDOWN_APP)
    try:

        async def main():
            async with connect(f"ws://127.0.0.1:{server.port}/watch") as ws:
                await asyncio.sleep(0.2)
                server.proc.send_signal(signal.SIGTERM)
                with pytest.raises(ConnectionClosed) as closed:
                    await ws.recv()
                return closed.value.rcvd.code if closed.value.rcvd else None

        assert run(main()) == 1001
    finally:
        server.stop()
    assert b"handler saw 1001" in server.stdout


# --- the test client ---------------------------------------------------------------------


def make_client_app():
    from ombrel_framework import _ombrel
    from ombrel_framework.websockets import WebSocketDisconnect

    app = _ombrel.App()
    ended = []

    async def echo(ws):
        await ws.accept(subprotocol="v2" if "v2" in ws.request["headers"].get("sec-websocket-protocol", "") else None)
        try:
            while True:
                message = await ws.receive()
                if message == "json":
                    await ws.send({"room": ws.request["params"]["room"], "n": [1, 2]})
                elif message == "bye":
                    await ws.close(4001, "asked")
                    return
                else:
                    await ws.send(message)
        except WebSocketDisconnect as gone:
            ended.append(gone.code)

    async def refusing(ws):
        pass

    app.websocket("/rooms/{room}", echo, subprotocols=["v2"])
    app.websocket("/refusing", refusing)
    return app, ended


def test_test_client_runs_the_same_session():
    from ombrel_framework.testing import TestClient
    from ombrel_framework.websockets import WebSocketDisconnect

    app, ended = make_client_app()
    client = TestClient(app)
    with client.websocket_connect("/rooms/blue", subprotocols=["v1", "v2"]) as ws:
        assert ws.accepted_subprotocol == "v2"
        ws.send_text("hello")
        assert ws.receive_text() == "hello"
        ws.send_bytes(b"\x00" * 70000)
        assert ws.receive_bytes() == b"\x00" * 70000
        ws.send_text("json")
        assert ws.receive_json() == {"room": "blue", "n": [1, 2]}
        ws.send_text("bye")
        with pytest.raises(WebSocketDisconnect) as closed:
            ws.receive_text()
        assert (closed.value.code, closed.value.reason) == (4001, "asked")
    with client.websocket_connect("/rooms/red") as ws:
        ws.send_json({"a": 1})
        assert ws.receive_json() == {"a": 1}
    assert eventually(lambda: ended == [1000])  # the client's close reached the handler
    with pytest.raises(WebSocketDisconnect) as refused:
        with client.websocket_connect("/refusing"):
            pass
    assert refused.value.status_code == 403


def test_handler_rules_at_registration():
    from ombrel_framework import _ombrel

    app = _ombrel.App()

    def sync_handler(ws):
        pass

    async def two_arguments(ws, other):
        pass

    for wrong in (sync_handler, two_arguments, "not callable"):
        with pytest.raises(TypeError):
            app.websocket("/x", wrong)


def test_fan_out_past_the_inline_bound_reaches_every_subscriber(server):
    # More subscribers than a publish serves on its own thread: the rest of
    # the fan-out runs on a server thread after publish returned.
    async def main():
        clients = [await connect(url(server, "/room/crowd")).__aenter__() for _ in range(80)]
        try:
            await clients[0].send("to all")
            return [json.loads(await c.recv()) for c in clients[1:]], await clients[0].recv()
        finally:
            for c in clients:
                await c.close()

    received, first = run(main())
    assert received == [{"said": "to all"}] * 79
    assert first in ("count 80", '{"said":"to all"}')
