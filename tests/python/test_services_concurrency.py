"""The cache and the task runtime under load: eight Python threads write,
read and spawn while snapshots are taken and a real server answers requests
that use both. Nothing may deadlock, fail or lose a write."""

import http.client
import json
import threading
import time

import pytest

from sanitizers import SANITIZED
from serving.server import start_server

# How long the clients may take before the run counts as hung: eight threads
# hammering the cache and the tasks make every request slow under the
# sanitizers (about a minute there, against seconds otherwise).
HUNG_AFTER = 240 if SANITIZED else 60

APP = r"""
import threading
from ombrel_framework import _ombrel

ROUNDS, KEYS, THREADS = 600, 20, 8
app = _ombrel.App()
errors, finished = [], []
request_tasks = []

def use_both(request):
    n = request["params"]["n"]
    _ombrel.cache_get_or_set("shared", lambda: n)
    _ombrel.cache_set("req-" + n, n, 60)
    task_id = _ombrel.task_spawn(lambda: _ombrel.cache_set("task-" + n, n))
    request_tasks.append(task_id)
    return {"task": task_id, "entries": _ombrel.cache_snapshot()["entry_count"]}

def hammer(t):
    try:
        for i in range(ROUNDS):
            key = f"t{t}-{i % KEYS}"
            _ombrel.cache_set(key, i)
            got = _ombrel.cache_get(key)
            if got != i:  # only this thread writes its keys
                errors.append(f"{key}: wrote {i}, read {got}")
            _ombrel.task_spawn(lambda key=key: _ombrel.cache_exists(key))
            if i % 50 == 0:
                _ombrel.cache_snapshot()
                _ombrel.cache_panel_context()
                _ombrel.task_snapshot()
    except Exception as exc:
        errors.append(repr(exc))
    finished.append(t)

def status(request):
    lost = [
        f"t{t}-{k}" for t in range(THREADS) for k in range(KEYS)
        if _ombrel.cache_get(f"t{t}-{k}") != ROUNDS - KEYS + k
    ]
    statuses = sorted({_ombrel.task_status(i) or "pruned" for i in request_tasks})
    return {"errors": errors, "finished": len(finished), "lost": lost,
            "active": _ombrel.task_snapshot()["active_count"], "request_tasks": statuses}

app.route("GET", "/use/{n}", use_both)
app.route("GET", "/status", status)
for t in range(THREADS):
    threading.Thread(target=hammer, args=(t,), daemon=True).start()
"""


def get_json(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        assert response.status == 200, response.read()
        return json.loads(response.read())
    finally:
        connection.close()


@pytest.fixture
def server():
    srv = start_server(APP, quiet=True)
    yield srv
    srv.stop()


def test_no_deadlock_no_lost_write(server):
    replies, failures = [], []

    def client(c):
        try:
            for i in range(40):
                replies.append(get_json(server.port, f"/use/{c}-{i}"))
        except Exception as exc:  # reported below
            failures.append(repr(exc))

    clients = [threading.Thread(target=client, args=(c,)) for c in range(4)]
    for thread in clients:
        thread.start()
    for thread in clients:
        thread.join(HUNG_AFTER)
    assert not any(thread.is_alive() for thread in clients), "a request never got its answer"
    assert failures == []
    assert len(replies) == 160 and all(r["task"].startswith("task-") for r in replies)

    deadline = time.monotonic() + 60
    while True:
        state = get_json(server.port, "/status")
        if state["finished"] == 8 and state["active"] == 0:
            break
        assert time.monotonic() < deadline, state
        time.sleep(0.05)
    assert state["errors"] == []
    assert state["lost"] == []
    # Request tasks ran to their end (older ones may have been pruned).
    assert set(state["request_tasks"]) <= {"done", "pruned"}
    assert server.stop() == 0
