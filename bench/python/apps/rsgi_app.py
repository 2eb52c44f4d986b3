"""The benchmark routes as a raw RSGI application (served by Granian).

No framework: the fastest a Python handler can be on Granian, and so the
strongest peer. Routing is a comparison of strings, as a hand-written
service would do it.
"""

import json
from urllib.parse import parse_qsl

PLAIN_HEADERS = [("content-type", "text/plain; charset=utf-8")]
JSON_HEADERS = [("content-type", "application/json")]
USERS_PREFIX = "/users/"
ITEMS_PREFIX = "/items/"
TRUE = {"1", "true", "yes", "on"}


def _json(value):
    return json.dumps(value, separators=(",", ":")).encode()


def _is_segment(text):
    return text != "" and "/" not in text


async def app(scope, protocol):
    path = scope.path
    if path == "/plaintext":
        protocol.response_str(200, PLAIN_HEADERS, "Hello, World!")
    elif path == "/json":
        protocol.response_bytes(200, JSON_HEADERS, _json({"message": "Hello, World!"}))
    elif path.startswith(USERS_PREFIX) and _is_segment(path[len(USERS_PREFIX):]):
        query = dict(parse_qsl(scope.query_string))
        body = {"id": path[len(USERS_PREFIX):], "q": query.get("q", "")}
        protocol.response_bytes(200, JSON_HEADERS, _json(body))
    elif path.startswith(ITEMS_PREFIX) and _is_segment(path[len(ITEMS_PREFIX):]):
        query = dict(parse_qsl(scope.query_string))
        try:
            item_id = int(path[len(ITEMS_PREFIX):])
            limit = int(query.get("limit", "20"))
        except ValueError:
            protocol.response_str(400, PLAIN_HEADERS, "bad parameter")
            return
        active = query.get("active", "").lower() in TRUE
        protocol.response_bytes(200, JSON_HEADERS, _json({"item_id": item_id, "limit": limit, "active": active}))
    else:
        protocol.response_str(404, PLAIN_HEADERS, "Not Found")
