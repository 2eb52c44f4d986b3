"""A small Ombrel application: text, JSON, path parameters, a query,
coroutine handlers and an HTTP error raised from one, a paginated list and a
file download, a cached lookup and a background task started from a POST;
and a class-based API with typed parameters, versioned under /v1, typed
function routes with a dataclass model and a dependency, all documented
(OpenAPI 3.1) at /openapi.json and on an offline docs page at /docs; a form page
with a photo field, whose posts an upload route reads natively; and the
built-in monitor page of the cache and the tasks. Around it all: a lifespan
that opens (and closes) a shared resource, an app-wide middleware timing
every route, CORS for a front end on another origin, and Prometheus
metrics at /metrics.

    python examples/app.py [HOST] [PORT]

Serves on 127.0.0.1:8000 unless HOST and PORT are given, on the command line
or in the environment variables OMBREL_HOST and OMBREL_PORT. Ctrl+C stops it.
"""

import asyncio
import contextlib
import itertools
import os
import sys
import time
from dataclasses import dataclass, field
from typing import Annotated, Any, AsyncIterator, Dict, List, Optional

from ombrel_framework import Depends, Query, _ombrel
from ombrel_framework._ombrel import header
from ombrel_framework.api import api, delete, get, post
from ombrel_framework.docs import mount_docs
from ombrel_framework.http import HTTPException
from ombrel_framework.middleware import CallNext, Request, resolve
from ombrel_framework.monitor import html_response, mount_monitor
from ombrel_framework.responses import EventSourceResponse, ServerSentEvent, StreamingResponse

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")
STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")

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
    ("/export.csv?rows=100000", "a CSV export streamed from a generator, row by row"),
    ("/clock", "a page whose EventSource shows the server's clock, one event a second"),
    ("/static/clock.css", "a static file, served natively with ETag and Range support"),
    ("/chat", "a chat room over a WebSocket topic: open it in two tabs"),
    ("/v1/api/people?limit=2", "class-based API: typed query parameters"),
    ("/v1/api/people/2", "class-based API: an int path parameter"),
    ("/books/1", "typed route: an int path parameter, a dataclass result"),
    ("/books?author=herbert", "typed route: query parameters, a list of dataclasses"),
    ("POST /books", "typed route: a dataclass body, 201, 422 with every error"),
    ("/openapi.json", "the OpenAPI 3.1 document of the typed and class-based routes"),
    ("/cached/users/3", "a user through the cache (30 s)"),
    ("/cache", "the cache snapshot: entries, recent writes, tasks"),
    ("POST /reports", "starts a background task, answers 202 with its id"),
    ("/tasks/task-1", "a background task's status"),
    ("/docs", "API docs of the class-based API, with a try-it form per route"),
    ("/form", "a form with a photo upload, posted without leaving the page"),
    ("/__ombrel/monitor", "the built-in monitor page (its JSON twin under /json)"),
    ("/uptime", "how long ago the lifespan opened its resources"),
    ("/metrics", "Prometheus metrics: requests by route pattern and status, latency"),
]

_request_ids = itertools.count(1)


def request_id(request: Request, call_next: CallNext) -> Any:
    """Middleware: gives every request of the API an id in its "state"."""
    request["state"]["request_id"] = next(_request_ids)
    return call_next(request)


PEOPLE: Dict[int, Dict[str, Any]] = {
    1: {"id": 1, "name": "Ada Lovelace", "age": 36},
    2: {"id": 2, "name": "Alan Turing", "age": 41},
}


@api("/api/[module]", version="v1", tags=["people"], middleware=[request_id])
class PeopleModule:
    """People, by id. Served under /v1/api/people."""

    def __init__(self, request: Request) -> None:
        self.request = request

    @get("", title="List people", desc="People whose name holds q, at most limit of them.")
    def list_people(self, q: str = "", limit: int = 10, adults: Optional[bool] = None) -> Dict[str, Any]:
        if not isinstance(limit, int) or limit < 0:
            raise HTTPException(400, {"detail": "limit must be a non-negative integer"})
        found: List[Dict[str, Any]] = [
            p for p in PEOPLE.values() if q.lower() in p["name"].lower() and (not adults or p["age"] >= 18)
        ]
        return {"people": found[:limit], "request_id": self.request["state"]["request_id"]}

    @get("{person_id}", title="One person")
    def show(self, person_id: int) -> Dict[str, Any]:
        person = PEOPLE.get(person_id) if isinstance(person_id, int) else None
        if person is None:
            raise HTTPException(404, {"detail": "no such person"})
        return person

    @post("", title="Add a person")
    def create(self, name: str, age: int = 0) -> Dict[str, Any]:
        if not name or not isinstance(age, int) or not 0 <= age <= 200:
            raise HTTPException(400, {"detail": "name must be non-empty and age an integer from 0 to 200"})
        new_id = max(PEOPLE, default=0) + 1
        person: Dict[str, Any] = {"id": new_id, "name": name, "age": age}
        PEOPLE[new_id] = person
        return {"created": person}

    @delete("[person_id]", title="Remove a person")
    def remove(self, person_id: int) -> Dict[str, Any]:
        if not isinstance(person_id, int) or person_id not in PEOPLE:
            raise HTTPException(404, {"detail": "no such person"})
        del PEOPLE[person_id]
        return {"removed": person_id}


@dataclass
class Book:
    title: str
    author: str
    year: int = 2000
    tags: List[str] = field(default_factory=list)


BOOKS: Dict[int, Book] = {1: Book("Dune", "Frank Herbert", 1965, ["novel"])}


def book_store() -> Dict[int, Book]:
    """Dependency: where the books are (a database session in a real application)."""
    return BOOKS


Store = Annotated[Dict[int, Book], Depends(book_store)]


def add_book_routes(app: _ombrel.App) -> None:
    @app.get("/books/{book_id}", tags=["books"], summary="One book")
    def read_book(book_id: int, store: Store) -> Book:
        if book_id not in store:
            raise HTTPException(404, {"detail": "no such book"})
        return store[book_id]

    @app.get("/books", tags=["books"], summary="Books, by author")
    def list_books(
        store: Store, author: Optional[str] = None, limit: Annotated[int, Query(description="at most")] = 10
    ) -> List[Book]:
        found = [b for b in store.values() if author is None or author.lower() in b.author.lower()]
        return found[: max(limit, 0)]

    @app.post("/books", status=201, tags=["books"], summary="Add a book")
    def add_book(book: Book, store: Store) -> Book:
        store[max(store, default=0) + 1] = book
        return book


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


def export_csv(request):
    # Streamed as it is made: memory stays flat whatever the row count, and a
    # client that leaves stops the generator.
    rows = min(int(request["query"].get("rows", "1000")), 10_000_000)

    def lines():
        yield "n,square\n"
        for n in range(rows):
            yield f"{n},{n * n}\n"

    return StreamingResponse(lines(), media_type="text/csv", headers=header.download("export.csv", header.TEXT_CSV))


# The page's stylesheet and script come from the static mount (see build_app).
CLOCK_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Clock</title>
<link rel="stylesheet" href="/static/clock.css"><script src="/static/clock.js" defer></script></head>
<body><h1>Server clock</h1><p id="time">waiting for the first event</p><ol id="log"></ol></body></html>
"""


def clock_page(request):
    return html_response(CLOCK_PAGE)


async def clock_events(request):
    # A reconnecting browser sends the last id it saw: the count goes on.
    first = int(request["headers"].get("last-event-id", "0")) + 1
    interval = float(request["query"].get("interval", "1"))

    async def ticks():
        for n in itertools.count(first):
            yield ServerSentEvent({"n": n, "time": time.strftime("%H:%M:%S")}, event="tick", id=str(n))
            await asyncio.sleep(interval)

    return EventSourceResponse(ticks())


def load_user(user_id):
    return USERS.get(user_id)  # stands in for a slow lookup


def user_cached(request):
    user_id = request["params"]["id"]
    # The lookup runs only when the key is missing or expired.
    found = _ombrel.cache_get_or_set(f"user:{user_id}", lambda: load_user(user_id), ttl=30)
    if found is None:
        return {"status": 404, "body": {"detail": "no such user"}}
    return found


def build_report(text):
    words = len(text.split())
    _ombrel.cache_set("report:last", {"words": words, "chars": len(text)}, ttl=300)


def start_report(request):
    body = request["body"]
    task_id = _ombrel.task_spawn(lambda: build_report(body))
    return {"status": 202, "body": {"task": task_id, "status": f"/tasks/{task_id}"}}


def task_status(request):
    task_id = request["params"]["id"]
    status = _ombrel.task_status(task_id)
    if status is None:
        return {"status": 404, "body": {"detail": "no such task"}}
    return {"task": task_id, "status": status, "report": _ombrel.cache_get("report:last")}


def cache_monitor(request):
    return _ombrel.cache_snapshot()


def form_page(request):
    return html_response(_ombrel.render_template("form.html", None, TEMPLATES))


def form_script(request):
    script = _ombrel.render_template("ombrel/form.js", None, TEMPLATES)
    return {"headers": {"content-type": "text/javascript; charset=utf-8"}, "body": script}


def add_person_from_form(request):
    """The form page posts its fields and an optional photo as
    multipart/form-data (an upload route reads both); the answer is what the
    UI kit's form script expects: ok, a message, field errors."""
    fields = request["form"]
    name = fields.get("name", "").strip()
    age = fields.get("age", "").strip()
    errors = {}
    if not name:
        errors["name"] = "Enter a name"
    if not age.isdigit() or int(age) > 200:
        errors["age"] = "Use a whole number from 0 to 200"
    if errors:
        return {"status": 422, "body": {"ok": False, "errors": errors}}
    new_id = max(PEOPLE, default=0) + 1
    PEOPLE[new_id] = {"id": new_id, "name": name, "age": int(age)}
    message = f"Added {name} as person {new_id}"
    photos = [photo for photo in request["files"].get("photo", []) if photo.filename]
    if photos:  # a browser sends an empty file part when none was chosen
        message += f" with the photo {photos[0].filename} ({photos[0].size} bytes)"
    return {"body": {"ok": True, "message": message, "fields": {"name": "", "age": ""}}}


def enable_monitor():
    """The monitor shows cached values: an application enables it in its
    settings ("monitor": {"enabled": true}) and keeps it behind its own
    access control in production. The example enables it for everyone."""
    config = _ombrel.Settings()
    config.merge({"monitor": {"enabled": True}})
    _ombrel.cache_configure(config)


@contextlib.asynccontextmanager
async def resources(app: Any) -> AsyncIterator[Dict[str, Any]]:
    """Lifespan: what a real app opens here is its database pool or HTTP
    client; every handler finds it in request["state"]["lifespan"]."""
    opened = {"started_at": time.time()}
    yield {"resources": opened}
    opened.clear()  # closed once the server has drained its connections


def uptime(request: Request) -> Dict[str, float]:
    started = request["state"]["lifespan"]["resources"]["started_at"]
    return {"uptime_s": round(time.time() - started, 3)}


async def server_timing(request: Request, call_next: CallNext) -> Any:
    """App-wide middleware: every route's time, in a Server-Timing header."""
    started = time.perf_counter()
    response = await resolve(call_next(request))
    response.headers["server-timing"] = f"app;dur={(time.perf_counter() - started) * 1000:.2f}"
    return response


def address(argv, environ):
    host = argv[0] if len(argv) > 0 else environ.get("OMBREL_HOST", "127.0.0.1")
    port = argv[1] if len(argv) > 1 else environ.get("OMBREL_PORT", "8000")
    return host, int(port)


CHAT_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Chat</title></head>
<body><h1>Chat</h1><p id="state">connecting</p>
<form id="say"><input name="text" autocomplete="off" autofocus><button>Send</button></form>
<ol id="messages"></ol>
<script>
const socket = new WebSocket(`ws://${location.host}/chat/socket`);
socket.onopen = () => { document.getElementById("state").textContent = "connected"; };
socket.onclose = () => { document.getElementById("state").textContent = "disconnected"; };
socket.onmessage = (event) => {
  const { from, text } = JSON.parse(event.data);
  const item = document.createElement("li");
  item.textContent = `${from}: ${text}`;
  document.getElementById("messages").append(item);
};
document.getElementById("say").onsubmit = (event) => {
  event.preventDefault();
  const field = event.target.elements.text;
  if (field.value) socket.send(field.value);
  field.value = "";
};
</script></body></html>
"""

CHAT_TOPIC = "chat"


def chat_page(request):
    return html_response(CHAT_PAGE)


def chat_socket(app: _ombrel.App) -> Any:
    names = itertools.count(1)

    async def chat(ws: Any) -> None:
        await ws.accept()
        name = f"guest {next(names)}"
        ws.subscribe(CHAT_TOPIC)
        # Every tab subscribed to the topic gets each message, the sender's included.
        async for text in ws:
            app.publish(CHAT_TOPIC, {"from": name, "text": str(text)[:500]})

    return chat


def build_app():
    app = _ombrel.App()
    app.route("GET", "/", index)
    app.route("GET", "/hello", hello)
    app.route("GET", "/users/{id}", user)
    app.route("GET", "/search", search)
    app.route("GET", "/async/users/{id}", user_async)
    app.route("GET", "/users", user_list)
    app.route("GET", "/files/{name}", download)
    app.route("GET", "/export.csv", export_csv)
    app.route("GET", "/clock", clock_page)
    app.route("GET", "/clock/events", clock_events)
    app.static("/static", STATIC, max_age=3600)
    app.route("GET", "/chat", chat_page)
    app.websocket("/chat/socket", chat_socket(app), max_message_bytes=4096)
    add_book_routes(app)
    app.route("GET", "/openapi.json", lambda request: app.openapi(title="Ombrel example", version="1.0"))
    app.mount_routes()
    app.route("GET", "/cached/users/{id}", user_cached)
    app.route("POST", "/reports", start_report)
    app.route("GET", "/tasks/{id}", task_status)
    app.route("GET", "/cache", cache_monitor)
    app.route("GET", "/form", form_page)
    app.route("GET", "/form.js", form_script)
    app.route("POST", "/form", add_person_from_form, uploads=True, max_files=1, max_body_bytes=5 * 1024 * 1024)
    mount_docs(app, "/docs", spec_path="/openapi.json", document=app.openapi)
    enable_monitor()
    mount_monitor(app, TEMPLATES)
    app.route("GET", "/uptime", uptime)
    app.lifespan(resources)
    app.middleware(server_timing)
    app.cors(["http://localhost:5173"], allow_headers=["Content-Type"])
    app.metrics("/metrics")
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
