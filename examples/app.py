"""A small Ombrel application: text, JSON, path parameters, a query,
coroutine handlers and an HTTP error raised from one, a paginated list and a
file download.

    python examples/app.py [HOST] [PORT]

Serves on 127.0.0.1:8000 unless HOST and PORT are given, on the command line
or in the environment variables OMBREL_HOST and OMBREL_PORT. Ctrl+C stops it.
"""

import asyncio
import os
import sys

from ombrel_framework import _ombrel
from ombrel_framework._ombrel import header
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
    ("/users?page=2", "the users, two to a page (page_size=N for more)"),
    ("/users?page=0", "a page that cannot exist: 400"),
    ("/files/users.csv", "the users as a CSV download"),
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


def user_list(request):
    try:
        page = _ombrel.parse_pagination(request["query"], default_page_size=2, max_page_size=50)
    except HTTPException as exc:
        # Plain handlers answer raised exceptions with 500; this one is the
        # client's mistake, so answer with its own status.
        return _ombrel.http_error_to_response(exc.status, exc.detail, exc.headers)
    users = list(USERS.values())
    items = users[page.offset : page.offset + page.limit]
    return _ombrel.paginated_body(items, len(users), page)


def users_csv():
    rows = ["id,name"] + [f"{u['id']},{u['name']}" for u in USERS.values()]
    return ("\n".join(rows) + "\n").encode()


FILES = {"users.csv": (users_csv, header.TEXT_CSV)}


def download(request):
    name = request["params"]["name"]
    if name not in FILES:
        return {"status": 404, "body": {"detail": "no such file"}}
    make, media_type = FILES[name]
    # Bytes in "body" are sent as they are, with these headers.
    return {"body": make(), "headers": header.download(name, media_type)}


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
    app.route("GET", "/users", user_list)
    app.route("GET", "/files/{name}", download)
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
