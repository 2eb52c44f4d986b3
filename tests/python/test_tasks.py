"""Background tasks from Python: lifecycle, failures, delays, cancellation,
coroutines on the companion event loop."""

import asyncio
import subprocess
import sys
import threading
import time
import weakref

import pytest

from ombrel_framework import _ombrel
from polling import eventually

# Bounded polling, so that a fault fails the test instead of hanging it.
WAIT = 10


def ends_as(task_id, status):
    return eventually(lambda: _ombrel.task_status(task_id) == status)


def number(task_id):
    assert task_id.startswith("task-")
    return int(task_id[len("task-") :])


@pytest.fixture(autouse=True)
def fresh_registry():
    _ombrel.task_reset()
    yield
    _ombrel.task_reset()


def test_a_task_runs_on_a_task_worker():
    seen = []
    task_id = _ombrel.task_spawn(lambda: seen.append(threading.current_thread().name))
    assert ends_as(task_id, "done")
    assert seen and seen[0] != threading.current_thread().name


def test_a_raising_callable_ends_failed_and_the_next_task_runs():
    def boom():
        raise ValueError("nope")

    failing = _ombrel.task_spawn(boom)
    assert ends_as(failing, "failed")
    assert isinstance(sys.last_value, ValueError) and sys.last_type is ValueError
    assert sys.last_traceback is sys.last_value.__traceback__
    ran = threading.Event()
    assert ends_as(_ombrel.task_spawn(ran.set), "done")
    assert ran.is_set()


def test_traceback_goes_to_stderr(capfd):
    def boom():
        raise KeyError("printed")

    assert ends_as(_ombrel.task_spawn(boom), "failed")
    assert eventually(lambda: "KeyError: 'printed'" in capfd.readouterr().err)


def test_system_exit_in_a_task_does_not_end_the_process():
    def leave():
        sys.exit(3)

    assert ends_as(_ombrel.task_spawn(leave), "failed")
    assert isinstance(sys.last_value, SystemExit)


def test_not_callable_is_refused_without_using_an_id():
    before = _ombrel.task_spawn(lambda: None)
    with pytest.raises(TypeError) as raised:
        _ombrel.task_spawn(None)
    assert str(raised.value) == (
        "callback must be callable; use tasks.spawn(lambda: work(arg)) not tasks.spawn(work(arg))"
    )
    with pytest.raises(TypeError, match="^callback must be callable"):
        _ombrel.task_spawn_after(5, 42)
    assert number(_ombrel.task_spawn(lambda: None)) == number(before) + 1


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((-1, print), OverflowError, "can't convert negative value to unsigned int"),
        ((2**64, print), OverflowError, "int too large"),
        ((1.5, print), TypeError, "argument 'delay_ms': must be int, not float"),
        (("1", print), TypeError, "argument 'delay_ms': must be int, not str"),
    ],
)
def test_delay_arguments(args, error, text):
    with pytest.raises(error) as raised:
        _ombrel.task_spawn_after(*args)
    assert text in str(raised.value)


def test_cancel_before_the_delay_ends_never_calls():
    class Work:
        called = False

        def __call__(self):
            Work.called = True

    work = Work()
    released = weakref.ref(work)
    task_id = _ombrel.task_spawn_after(1000, work)
    del work
    assert _ombrel.task_status(task_id) == "pending"
    assert _ombrel.task_cancel(task_id) is True
    assert _ombrel.task_status(task_id) == "cancelled"
    assert _ombrel.task_cancel(task_id) is True
    assert eventually(lambda: released() is None)  # dropped, never called
    assert not Work.called
    assert _ombrel.task_status(task_id) == "cancelled"


def test_unknown_ids_and_reset():
    assert _ombrel.task_status("task-0") is None
    assert _ombrel.task_cancel("task-0") is False
    first = _ombrel.task_spawn(lambda: None)
    _ombrel.task_reset()
    assert _ombrel.task_snapshot() == {"active_count": 0, "task_count": 0, "tasks": []}
    assert number(_ombrel.task_spawn(lambda: None)) == number(first) + 1
    with pytest.raises(TypeError, match="argument 'id': must be str, not int"):
        _ombrel.task_status(1)


def test_snapshot_shape():
    gate = threading.Event()
    done = _ombrel.task_spawn(lambda: None)
    assert ends_as(done, "done")
    running = _ombrel.task_spawn(lambda: gate.wait(WAIT))
    assert ends_as(running, "running")
    delayed = _ombrel.task_spawn_after(60_000, lambda: None)
    shot = _ombrel.task_snapshot()
    gate.set()
    assert (shot["task_count"], shot["active_count"]) == (3, 2)
    assert [t["id"] for t in shot["tasks"]] == [done, running, delayed]
    assert [t["status"] for t in shot["tasks"]] == ["done", "running", "pending"]
    assert [t["delay_ms"] for t in shot["tasks"]] == [None, None, 60_000]
    assert sorted(shot["tasks"][0]) == ["created_at_ms", "delay_ms", "id", "status"]


class Gate:
    """A coroutine waits on it without holding a thread."""

    def __init__(self):
        self.opened = threading.Event()
        self.started = threading.Event()
        self.outcome = None

    async def wait(self):
        self.started.set()
        try:
            while not self.opened.is_set():
                await asyncio.sleep(0.005)
        except asyncio.CancelledError:
            self.outcome = "cancelled"
            raise
        self.outcome = "finished"


def test_a_coroutine_runs_on_the_event_loop_and_the_task_ends_with_it():
    gates = [Gate(), Gate()]
    ids = [_ombrel.task_spawn(gate.wait) for gate in gates]
    assert all(gate.started.wait(WAIT) for gate in gates)
    # Both coroutines wait, yet both workers are free.
    assert ends_as(_ombrel.task_spawn(lambda: None), "done")
    assert ends_as(_ombrel.task_spawn(lambda: None), "done")
    assert [_ombrel.task_status(i) for i in ids] == ["running", "running"]
    for gate in gates:
        gate.opened.set()
    assert all(ends_as(i, "done") for i in ids)
    assert [gate.outcome for gate in gates] == ["finished", "finished"]


def test_a_raising_coroutine_ends_failed(capfd):
    async def boom():
        await asyncio.sleep(0)
        raise RuntimeError("async nope")

    assert ends_as(_ombrel.task_spawn(boom), "failed")
    assert eventually(lambda: "RuntimeError: async nope" in capfd.readouterr().err)


def test_cancelling_a_running_coroutine_cancels_it():
    gate = Gate()
    task_id = _ombrel.task_spawn(gate.wait)
    assert gate.started.wait(WAIT)
    assert _ombrel.task_cancel(task_id) is True
    assert eventually(lambda: gate.outcome == "cancelled")
    assert _ombrel.task_status(task_id) == "cancelled"


def test_the_callable_is_released_after_it_ran():
    class Work:
        def __call__(self):
            return None

    work = Work()
    before = sys.getrefcount(work)
    assert ends_as(_ombrel.task_spawn(work), "done")
    assert eventually(lambda: sys.getrefcount(work) == before)
    cancelled = _ombrel.task_spawn_after(60_000, work)
    _ombrel.task_cancel(cancelled)
    assert eventually(lambda: sys.getrefcount(work) == before)


def test_callables_dropped_on_workers_after_a_subinterpreter_ran():
    # Once a subinterpreter has existed, the interpreter's own "do I hold the
    # lock?" test answers yes on every thread; the callables of aborted tasks
    # must still be dropped on the task workers with the lock taken.
    _testcapi = pytest.importorskip("_testcapi")
    assert _testcapi.run_in_subinterp("pass") == 0

    class Payload:
        pass

    payloads = [Payload() for _ in range(3000)]
    refs = [weakref.ref(p) for p in payloads]
    for p in payloads:
        _ombrel.task_spawn_after(60_000, lambda p=p: p)
    del payloads, p
    _ombrel.task_reset()
    assert eventually(lambda: all(r() is None for r in refs))
    assert ends_as(_ombrel.task_spawn(lambda: None), "done")


EXIT_WITH_TASKS_PENDING = {
    "one cancelled": "_ombrel.task_cancel(_ombrel.task_spawn_after(50, lambda: None))",
    "many reset": "for _ in range(2000): _ombrel.task_spawn_after(50, lambda: None)\n_ombrel.task_reset()",
}


@pytest.mark.parametrize("code", EXIT_WITH_TASKS_PENDING.values(), ids=EXIT_WITH_TASKS_PENDING.keys())
def test_the_process_exits_cleanly_while_task_workers_drop_callables(code):
    # The workers drop the callables as the interpreter ends: a worker that
    # waited for the interpreter lock then was ended inside a destructor and
    # the process aborted, in about half the runs.
    source = "from ombrel_framework import _ombrel\n" + code
    statuses = []
    for _ in range(10):
        batch = [
            subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for _ in range(5)
        ]
        for child in batch:
            _, err = child.communicate(timeout=120)
            statuses.append((child.returncode, err.decode()))
    assert [entry for entry in statuses if entry != (0, "")] == []
