"""Dependencies of typed routes: binding, order, one call per request,
generator cleanup and the errors found at registration."""

from typing import Annotated, AsyncIterator, Iterator

import pytest

from ombrel_framework import App, Depends, Header, HTTPException
from ombrel_framework.testing import TestClient


def build(trace: list[str]) -> App:
    app = App()

    def settings(region: str = "eu") -> str:
        trace.append(f"settings:{region}")
        return region

    async def connection(region: Annotated[str, Depends(settings)]) -> str:
        trace.append("connection")
        return f"db-{region}"

    def session(conn: Annotated[str, Depends(connection)]) -> Iterator[str]:
        trace.append("session:open")
        try:
            yield f"session({conn})"
        except ValueError:
            trace.append("session:rollback")
            raise
        finally:
            trace.append("session:close")

    async def user(x_user: Annotated[str, Header()], s: Annotated[str, Depends(session)]) -> AsyncIterator[str]:
        trace.append("user:enter")
        yield x_user
        trace.append("user:exit")

    @app.get("/items/{item_id}")
    def read(item_id: int, s: Annotated[str, Depends(session)], who: str = Depends(user),
             region: str = Depends(settings)) -> dict:
        trace.append("handler")
        if item_id == 0:
            raise ValueError("boom")
        if item_id == 404:
            raise HTTPException(404, "missing")
        return {"item": item_id, "session": s, "user": who, "region": region}

    return app


def test_a_dependency_chain_runs_once_per_request_in_order_and_cleans_up() -> None:
    trace: list[str] = []
    client = TestClient(build(trace))
    response = client.get("/items/3?region=us", headers={"X-User": "ann"})
    assert response.json() == {"item": 3, "session": "session(db-us)", "user": "ann", "region": "us"}
    assert trace == ["settings:us", "connection", "session:open", "user:enter", "handler", "user:exit",
                     "session:close"]


def test_handler_exceptions_reach_generator_dependencies_at_their_yield() -> None:
    trace: list[str] = []
    client = TestClient(build(trace), raise_server_exceptions=False)
    response = client.get("/items/0", headers={"X-User": "ann"})
    assert response.status_code == 500 and "ValueError: boom" in response.text
    assert trace[-2:] == ["session:rollback", "session:close"]

    trace.clear()
    response = client.get("/items/404", headers={"X-User": "ann"})
    assert (response.status_code, response.text) == (404, "missing")
    assert trace[-1] == "session:close"


def test_dependency_parameters_report_422_and_the_route_does_not_run() -> None:
    trace: list[str] = []
    response = TestClient(build(trace)).get("/items/x")
    assert response.status_code == 422
    assert [e["loc"] for e in response.json()["detail"]] == [["header", "x-user"], ["path", "item_id"]]
    assert "handler" not in trace


def test_http_exception_from_a_dependency_answers_its_status() -> None:
    app = App()

    def auth(authorization: Annotated[str | None, Header()] = None) -> str:
        if authorization != "Bearer good":
            raise HTTPException(401, {"detail": "unauthorized"}, {"www-authenticate": "Bearer"})
        return "ok"

    @app.get("/secret")
    async def secret(user: Annotated[str, Depends(auth)]) -> str:
        return user

    client = TestClient(app)
    response = client.get("/secret")
    assert (response.status_code, response.json(), response.headers["www-authenticate"]) == (
        401, {"detail": "unauthorized"}, "Bearer")
    response = client.get("/secret", headers={"Authorization": "Bearer good"})
    assert (response.status_code, response.text, response.headers["content-type"]) == (
        200, "ok", "text/plain; charset=utf-8")


def test_cycles_are_a_type_error_at_registration() -> None:
    def a(x: str = Depends(lambda: None)) -> str:  # replaced below to close the cycle
        return x

    def b(y: Annotated[str, Depends(a)]) -> str:
        return y

    a.__defaults__ = (Depends(b),)
    with pytest.raises(TypeError, match=r"dependency cycle: .*b\(\) -> .*a\(\) -> .*b\(\)"):
        App().get("/")(b)


def test_use_cache_false_calls_the_dependency_again() -> None:
    calls: list[int] = []

    def counter() -> int:
        calls.append(1)
        return len(calls)

    app = App()

    @app.get("/twice")
    def twice(a: Annotated[int, Depends(counter)], b: Annotated[int, Depends(counter, use_cache=False)]) -> list:
        return [a, b]

    assert TestClient(app).get("/twice").json() == [1, 2]


@pytest.mark.parametrize(
    "failure, status", [(None, 200), (ValueError("boom"), 500), (HTTPException(403, "no"), 403)])
def test_sync_generator_dependencies_of_a_sync_route(failure: Exception | None, status: int) -> None:
    trace: list[str] = []

    def resource() -> Iterator[str]:
        trace.append("open")
        try:
            yield "r"
        except Exception as exc:
            trace.append(f"saw {type(exc).__name__}")
            raise
        finally:
            trace.append("close")

    app = App()

    @app.get("/use")
    def use(r: Annotated[str, Depends(resource)]) -> str:
        trace.append("handler")
        if failure is not None:
            raise failure
        return r

    response = TestClient(app, raise_server_exceptions=False).get("/use")
    seen = [] if failure is None else [f"saw {type(failure).__name__}"]
    assert trace == ["open", "handler", *seen, "close"]
    assert response.status_code == status


@pytest.mark.parametrize("route_kind", ["sync", "async"])
def test_generator_dependencies_close_after_a_streamed_body(route_kind: str) -> None:
    from ombrel_framework.responses import StreamingResponse

    trace: list[str] = []
    app = App()

    def session() -> Iterator[str]:
        trace.append("open")
        try:
            yield "s"
        except RuntimeError:
            trace.append("rollback")
            raise
        finally:
            trace.append("close")

    def rows(fail: bool) -> Iterator[str]:
        for n in range(2):
            trace.append(f"row {n}")
            yield f"{n}\n"
        if fail:
            raise RuntimeError("mid-stream")

    if route_kind == "sync":
        @app.get("/rows")
        def export(s: Annotated[str, Depends(session)], fail: bool = False) -> StreamingResponse:
            return StreamingResponse(rows(fail))
    else:
        @app.get("/rows")
        async def export(s: Annotated[str, Depends(session)], fail: bool = False) -> StreamingResponse:
            return StreamingResponse(rows(fail))

    client = TestClient(app)
    assert client.get("/rows").content == b"0\n1\n"
    assert trace == ["open", "row 0", "row 1", "close"]
    trace.clear()
    with pytest.raises(RuntimeError, match="mid-stream"):
        client.get("/rows", params={"fail": "true"})
    assert trace == ["open", "row 0", "row 1", "rollback", "close"]
    trace.clear()
    with client.stream("GET", "/rows") as answer:  # the reader leaves after one piece
        next(answer.iter_bytes())
        assert trace == ["open", "row 0"]
    assert trace[-1] == "close"


@pytest.mark.parametrize("route_kind", ["sync", "async"])
def test_generator_dependencies_close_after_the_whole_body_is_written(route_kind: str) -> None:
    trace: list[str] = []

    def resource() -> Iterator[str]:
        trace.append("open")
        yield "r"
        trace.append("close")

    async def async_resource() -> AsyncIterator[str]:
        trace.append("open")
        yield "r"
        trace.append("close")

    app = App()
    if route_kind == "sync":
        @app.get("/use", status=201)
        def use(r: Annotated[str, Depends(resource)]) -> dict:
            return {"r": r}
    else:
        @app.get("/use", status=201)
        async def use(r: Annotated[str, Depends(async_resource)]) -> dict:
            return {"r": r}

    client = TestClient(app)
    with client.stream("GET", "/use") as answer:
        assert (answer.status_code, answer.headers["content-length"]) == (201, "9")
        pieces = answer.iter_bytes()
        assert next(pieces) == b'{"r":"r"}'
        assert trace == ["open"]  # the body is out, the cleanup waits for the next pull
        assert list(pieces) == []
        assert trace == ["open", "close"]
    trace.clear()
    with client.stream("GET", "/use") as answer:  # a reader leaving once it has the body
        next(answer.iter_bytes())
    assert trace == ["open", "close"]  # ran to its end: the route succeeded
    trace.clear()
    response = client.head("/use")  # no body to write: the answer's end runs it
    assert (response.status_code, response.content, trace) == (201, b"", ["open", "close"])
    trace.clear()
    assert client.get("/use").json() == {"r": "r"} and trace == ["open", "close"]


def test_a_head_request_of_a_streamed_route_runs_the_cleanup_in_full() -> None:
    from ombrel_framework.responses import StreamingResponse

    trace: list[str] = []

    def resource() -> Iterator[str]:
        trace.append("open")
        yield "r"
        trace.append("close")  # skipped if the producer is only collected

    app = App()

    @app.get("/rows")
    def rows(r: Annotated[str, Depends(resource)]) -> StreamingResponse:
        return StreamingResponse(iter(["row\n"]))

    assert TestClient(app).head("/rows").status_code == 200
    assert trace == ["open", "close"]


SERVED_CLEANUP = r"""
import asyncio, threading
from typing import Annotated, AsyncIterator, Iterator
from ombrel_framework import App, Depends

app = App()
trace = []
release = threading.Event()

def held() -> Iterator[str]:
    trace.append("open")
    yield "held"
    release.wait(5)  # until the client said it has its whole answer
    trace.append("close")

async def held_async() -> AsyncIterator[str]:
    trace.append("open")
    yield "held"
    for _ in range(500):
        if release.is_set():
            break
        await asyncio.sleep(0.01)
    trace.append("close")

@app.get("/sync")
def sync_route(h: Annotated[str, Depends(held)]) -> dict:
    return {"dep": h}

@app.get("/async")
async def async_route(h: Annotated[str, Depends(held_async)]) -> dict:
    return {"dep": h}

@app.get("/trace")
def read_trace() -> list:
    return trace

@app.post("/release")
def do_release() -> None:
    release.set()

@app.post("/reset")
def reset() -> None:
    trace.clear()
    release.clear()
"""


@pytest.mark.unsanitized("waits on a cleanup held by a timer, too slow under the sanitizers")
def test_a_served_answer_reaches_the_client_before_its_dependencies_clean_up() -> None:
    import time

    import httpx

    from serving.server import start_server

    server = start_server(SERVED_CLEANUP, quiet=True)
    base = f"http://127.0.0.1:{server.port}"
    try:
        for path in ("/sync", "/async"):
            httpx.post(base + "/reset")
            started = time.monotonic()
            # A fresh connection each: the first one stays busy until its cleanup ends.
            assert httpx.get(base + path, timeout=10).json() == {"dep": "held"}
            assert time.monotonic() - started < 4, "the answer waited for the cleanup"
            assert httpx.get(base + "/trace").json() == ["open"]
            httpx.post(base + "/release")
            deadline = time.monotonic() + 5
            while httpx.get(base + "/trace").json() != ["open", "close"] and time.monotonic() < deadline:
                time.sleep(0.02)
            assert httpx.get(base + "/trace").json() == ["open", "close"]
    finally:
        server.stop()


def test_sync_parts_of_a_route_on_the_event_loop_run_on_its_thread_pool() -> None:
    import threading

    seen: dict[str, str] = {}

    def where(what: str) -> None:
        seen[what] = threading.current_thread().name

    async def async_dep() -> str:
        where("async dependency")
        return "a"

    def sync_dep() -> str:
        where("sync dependency")
        return "s"

    def sync_gen() -> Iterator[str]:
        where("generator enter")
        yield "g"
        where("generator exit")

    app = App()

    @app.get("/mixed")
    def mixed(a: Annotated[str, Depends(async_dep)], s: Annotated[str, Depends(sync_dep)],
              g: Annotated[str, Depends(sync_gen)]) -> list:
        where("handler")
        return [a, s, g]

    assert TestClient(app).get("/mixed").json() == ["a", "s", "g"]
    assert seen.pop("async dependency") == "ombrel-async"
    assert sorted(seen) == ["generator enter", "generator exit", "handler", "sync dependency"]
    assert all(name.startswith("ombrel-sync") for name in seen.values())
