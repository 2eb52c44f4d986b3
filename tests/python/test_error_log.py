"""What a real server logs and answers for handler failures under the
settings server.error_log and server.error_detail."""

import re
import urllib.error
import urllib.request

import pytest

from serving.server import start_server

APP = r"""
import asyncio
from ombrel_framework import App, settings, _ombrel
from ombrel_framework.api import api, get
from ombrel_framework.http import HTTPException

settings.merge({"server": {"error_log": "traceback", "error_detail": "generic"}})
_ombrel.clear_routes()

def sync_fails(request):
    raise ValueError("secret sync")

async def async_fails(request):
    await asyncio.sleep(0)
    raise KeyError("secret async")

async def refuses(request):
    raise HTTPException(409, {"detail": "taken"})

@api("/classy")
class Classy:
    def __init__(self, request):
        pass

    @get("")
    def show(self):
        raise LookupError("secret class")

app = App()
app.route("GET", "/sync", sync_fails)
app.route("GET", "/async", async_fails)
app.route("GET", "/refuse", refuses)
app.route("GET", "/unsendable", lambda request: {1: "no JSON key"})
app.route("GET", "/missing", lambda request: (_ for _ in ()).throw(ValueError("missing query param: q")))
app.mount_routes()

@app.get("/typed")
def typed() -> dict:
    raise RuntimeError("secret typed")
"""

# path -> (status, body, the last line of the logged traceback or None)
CASES = {
    "/sync?x=1": (500, "Internal Server Error", "ValueError: secret sync"),
    "/async": (500, "Internal Server Error", "KeyError: 'secret async'"),
    "/classy": (500, "Internal Server Error", "LookupError: secret class"),
    "/typed": (500, "Internal Server Error", "RuntimeError: secret typed"),
    "/unsendable": (500, "Internal Server Error", "TypeError: dict keys must be str, not int"),
    "/missing": (400, "handler error: ValueError: missing query param: q", "ValueError: missing query param: q"),
    "/refuse": (409, '{"detail":"taken"}', None),
}


@pytest.fixture(scope="module")
def logged():
    server = start_server(APP)
    answers = {}
    try:
        for path in CASES:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{server.port}{path}", timeout=10) as answer:
                    answers[path] = (answer.status, answer.read().decode())
            except urllib.error.HTTPError as refused:
                answers[path] = (refused.code, refused.read().decode())
    finally:
        server.stop()
    return answers, server.stderr.decode()


@pytest.mark.parametrize("path", list(CASES))
def test_failures_are_logged_with_their_traceback_and_answered_generically(logged, path):
    answers, stderr = logged
    status, body, last_line = CASES[path]
    assert answers[path] == (status, body)
    bare = path.split("?")[0]
    blocks = re.findall(r"\x1b\[31m(ombrel: handler failed: GET " + re.escape(bare) + r"\n.*?)\x1b\[0m\n", stderr, re.S)
    if last_line is None:
        assert not blocks and "handler failed: GET /refuse" not in stderr
        return
    assert len(blocks) == 1, stderr
    lines = blocks[0].splitlines()
    assert lines[-1] == last_line
    assert "concurrent/futures" not in blocks[0]  # an awaited handler's block starts at its own code
    # A result the server cannot send fails in native code: no Python frames.
    assert lines[1] == ("Traceback (most recent call last):" if bare != "/unsendable" else last_line)
