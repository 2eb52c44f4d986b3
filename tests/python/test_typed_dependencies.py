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
    client = TestClient(build(trace))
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

    response = TestClient(app).get("/use")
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
        # An async producer may have made the next row ahead: one at most.
        assert trace[:2] == ["open", "row 0"] and len(trace) <= 3 and "close" not in trace
    assert trace[-1] == "close"
