import asyncio
import concurrent.futures
import os
import threading
import time

import pytest

from ombrel_framework import async_runtime

# A bound on waits for work that should finish at once, so that a fault
# fails the test instead of hanging the run.
WAIT = 10


@pytest.fixture
def runtime():
    assert async_runtime.shutdown(WAIT)
    yield async_runtime
    assert async_runtime.shutdown(WAIT)


def loop_threads():
    return [t for t in threading.enumerate() if t.name == async_runtime.THREAD_NAME]


async def where():
    return threading.current_thread(), asyncio.get_running_loop()


class Awaitable:
    """Awaitable without being a coroutine, as asyncio futures and
    hand-written awaitables are."""

    def __init__(self, inner):
        self.inner = inner

    def __await__(self):
        return (yield from self.inner.__await__())


async def returns(value):
    await asyncio.sleep(0)
    return value


async def raises(exc):
    await asyncio.sleep(0)
    raise exc


def test_result_is_the_awaitables_value(runtime):
    future = runtime.submit(returns({"a": 1}))
    assert isinstance(future, concurrent.futures.Future)
    assert future.result(WAIT) == {"a": 1}
    assert runtime.submit(Awaitable(returns("x"))).result(WAIT) == "x"


@pytest.mark.parametrize(
    "exc", [ValueError("bad value"), KeyError("k"), RuntimeError("")], ids=repr
)
def test_exception_propagates_through_the_future(runtime, exc):
    with pytest.raises(type(exc)) as caught:
        runtime.submit(raises(exc)).result(WAIT)
    assert caught.value is exc


@pytest.mark.parametrize("value", [None, 1, "coro", lambda: None], ids=repr)
def test_non_awaitable_is_refused_before_scheduling(runtime, value):
    with pytest.raises(TypeError, match="submit\\(\\) needs an awaitable"):
        runtime.submit(value)
    assert loop_threads() == []


def test_everything_runs_on_one_daemon_loop_thread(runtime):
    first = runtime.submit(where()).result(WAIT)
    second = runtime.submit(Awaitable(where())).result(WAIT)
    assert first == second
    thread, _ = first
    assert thread.name == "ombrel-async" and thread.daemon
    assert thread is not threading.current_thread()
    assert loop_threads() == [thread]


def test_first_start_from_many_threads_starts_one_loop(runtime, monkeypatch):
    made = []
    real_new_event_loop = async_runtime._new_event_loop

    def slow_new_event_loop():
        # Widens the window in which an unguarded start would make a second loop.
        time.sleep(0.05)
        loop = real_new_event_loop()
        made.append(loop)
        return loop

    monkeypatch.setattr(async_runtime, "_new_event_loop", slow_new_event_loop)
    barrier = threading.Barrier(8)
    futures = []

    def submit_at_once():
        barrier.wait()
        futures.append(runtime.submit(where()))

    threads = [threading.Thread(target=submit_at_once) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)

    assert len(futures) == 8
    assert {future.result(WAIT) for future in futures} == {(loop_threads()[0], made[0])}
    assert len(made) == 1


def stop_loop_from_inside():
    async def stop():
        asyncio.get_running_loop().stop()

    async_runtime.submit(stop())


def shut_down():
    assert async_runtime.shutdown(WAIT)


@pytest.mark.parametrize("end_loop", [stop_loop_from_inside, shut_down])
def test_a_loop_that_ends_cancels_pending_work_and_a_new_one_starts(runtime, end_loop):
    async def wait_forever():
        await asyncio.Event().wait()

    old_thread, _ = runtime.submit(where()).result(WAIT)
    pending = runtime.submit(wait_forever())

    end_loop()

    with pytest.raises(concurrent.futures.CancelledError):
        pending.result(WAIT)
    old_thread.join(WAIT)
    assert not old_thread.is_alive()
    new_thread, _ = runtime.submit(where()).result(WAIT)
    assert new_thread is not old_thread and new_thread.name == "ombrel-async"


@pytest.mark.parametrize("exc", [SystemExit(3), KeyboardInterrupt()], ids=repr)
def test_exit_exceptions_reach_their_future_and_the_loop_lives_on(runtime, exc):
    release = asyncio.Event()

    async def wait_for_release():
        await release.wait()
        return "released"

    async def do_release():
        release.set()

    thread, _ = runtime.submit(where()).result(WAIT)
    in_flight = runtime.submit(wait_for_release())
    with pytest.raises(type(exc)):
        runtime.submit(raises(exc)).result(WAIT)
    runtime.submit(do_release()).result(WAIT)
    assert in_flight.result(WAIT) == "released"
    assert runtime.submit(where()).result(WAIT)[0] is thread


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_starts_its_own_loop(runtime):
    runtime.submit(where()).result(WAIT)
    pid = os.fork()
    if pid == 0:  # child: the parent's loop thread does not exist here
        ok = False
        try:
            ok = runtime.submit(returns(42)).result(WAIT) == 42
        finally:
            os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
