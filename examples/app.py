"""A small Ombrel application: text, JSON, path parameters, a query,
coroutine handlers and an HTTP error raised from one.

    python examples/app.py [HOST] [PORT]

Serves on 127.0.0.1:8000 unless HOST and PORT are given, on the command line
or in the environment variables OMBREL_HOST and OMBREL_PORT. Ctrl+C stops it.
"""

import asyncio
import os
import sys

from ombrel_framework import _ombrel
from ombrel_framework.http import HTTPException

USERS = {
    "1": {"id": 1, "name": "Ada Lovelace"},
    "2": {"id": 2, "name": "Alan Turing"},
    "3": {"id": 3, "name": "Grace Hopper"},
}

PAGES = [
    ("/", "this page (text)"),
    ("/hello", "a JSON greeting"),
    ("/users/1", "a user, by path parameter"),
    ("/users/9", "a user that does not exist: 404 envelope"),
    ("/search?q=al", "users whose name holds the query"),
    ("/async/users/2", "the same user from a coroutine"),
    ("/async/users/9", "HTTPException raised in a coroutine: 404"),
]


def index(request):
    lines = ["Ombrel example application", ""]
    lines += [f"  {path:<16} {what}" for path, what in PAGES]
    return "\n".join(lines) + "\n"


def hello(request):
    return {"message": "Hello, World!"}


def user(request):
    found = USERS.get(request["params"]["id"])
    if found is None:
        # A dict with "status" and "body" is an envelope: it sets the status.
        return {"status": 404, "body": {"detail": "no such user"}}
    return found


def search(request):
    q = request["query"].get("q", "").lower()
    return {"q": q, "users": [u for u in USERS.values() if q in u["name"].lower()]}


async def user_async(request):
    await asyncio.sleep(0.01)  # stands in for a database or an HTTP call
    found = USERS.get(request["params"]["id"])
    if found is None:
        raise HTTPException(404, detail={"detail": "no such user"})
    return found


def address(argv, environ):
    host = argv[0] if len(argv) > 0 else environ.get("OMBREL_HOST", "127.0.0.1")
    port = argv[1] if len(argv) > 1 else environ.get("OMBREL_PORT", "8000")
    return host, int(port)


def build_app():
    app = _ombrel.App()
    app.route("GET", "/", index)
    app.route("GET", "/hello", hello)
    app.route("GET", "/users/{id}", user)
    app.route("GET", "/search", search)
    app.route("GET", "/async/users/{id}", user_async)
    return app


def main():
    host, port = address(sys.argv[1:], os.environ)
    app = build_app()
    shown = f"[{host}]" if ":" in host and not host.startswith("[") else host
    print(f"Ombrel example: open http://{shown}:{port}/ in a browser (Ctrl+C stops)", flush=True)
    try:
        app.listen(host, port)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
