"""The example application (examples/app.py) served for tests, and a GET helper."""

import http.client
import os

from serving.server import Server, start_server

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples"))
SOURCE = f"""
import sys
sys.path.insert(0, {EXAMPLES!r})
import app as example
app = example.build_app()
"""


def start_example() -> Server:
    return start_server(SOURCE, quiet=True)


def get(server: Server, path: str):
    """(status, headers with lower-case names, body) of a GET."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, {name.lower(): value for name, value in resp.getheaders()}, resp.read()
    finally:
        conn.close()
