"""The command line in subprocesses: serving, the error cases, worker
processes and reload."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from polling import eventually
from serving.server import free_port

APP_MODULE = """
from ombrel_framework import _ombrel

def build():
    app = _ombrel.App()
    app.route("GET", "/", lambda request: "{answer}")
    app.route("GET", "/pid", lambda request: {{"pid": __import__("os").getpid()}})
    app.route("GET", "/boom", lambda request: 1 / 0)
    return app

app = build()
"""


def write_app(folder, answer="first", name="webapp.py"):
    (folder / name).write_text(textwrap.dedent(APP_MODULE.format(answer=answer)))


def start(folder, *args, stderr=subprocess.PIPE):
    return subprocess.Popen(
        [sys.executable, "-m", "ombrel_framework", "run", *args],
        cwd=folder,
        stdout=subprocess.PIPE,
        stderr=stderr,
        env=dict(os.environ, PYTHONUNBUFFERED="1"),
    )


def wait_until(condition, timeout=20.0, what="condition"):
    value = eventually(condition, timeout, interval=0.05)
    if not value:
        raise TimeoutError(what)
    return value


def fetch(port, path="/"):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as response:
            return response.read().decode()
    except OSError:
        return None


def stop(proc, signo=signal.SIGTERM, timeout=20):
    if proc.poll() is None:
        proc.send_signal(signo)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, out.decode(), (err or b"").decode()


@pytest.mark.parametrize("target", ["webapp:app", "webapp:build"], ids=["app", "factory"])
def test_run_serves_an_app_or_a_factory_and_stops_on_sigterm(tmp_path, target):
    write_app(tmp_path)
    port = free_port()
    proc = start(tmp_path, target, "--port", str(port))
    try:
        assert wait_until(lambda: fetch(port), what="serving") == "first"
    finally:
        code, _, _ = stop(proc)
    assert code == 0


def test_run_mounts_registered_class_based_routes(tmp_path):
    (tmp_path / "classy.py").write_text(
        textwrap.dedent(
            """
            from ombrel_framework import _ombrel
            from ombrel_framework.api import api, get

            @api("/things")
            class Things:
                def __init__(self, request):
                    pass

                @get("{id}")
                def show(self, id: int):
                    return {"id": id}

            app = _ombrel.App()
            """
        )
    )
    port = free_port()
    proc = start(tmp_path, "classy:app", "--port", str(port))
    try:
        assert wait_until(lambda: fetch(port, "/things/4"), what="serving") == '{"id":4}'
    finally:
        stop(proc)


@pytest.mark.parametrize(
    "target,source,message",
    [
        ("nowhere:app", None, "cannot import module 'nowhere': no such module"),
        ("broken:app", "import not_a_module_anywhere\n", "cannot import module 'broken': ModuleNotFoundError"),
        ("broken:app", "def (:\n", "cannot import module 'broken': SyntaxError"),
        ("broken:missing", "x = 1\n", "module 'broken' has no attribute 'missing'"),
        ("broken:x", "x = 1\n", "broken:x is not an App (it is int)"),
        ("broken:make", "def make():\n    return 'no'\n", "broken:make is not an App (it is str)"),
        ("broken", "x = 1\n", "expected MODULE:ATTR, got 'broken'"),
        ("broken:make", "def make(db, pool=1):\n    pass\n", "factory broken:make needs arguments (db)"),
        ("broken:make", "def make():\n    raise KeyError('DATABASE_URL')\n",
         "factory broken:make raised KeyError: 'DATABASE_URL'"),
        ("broken:x", "x = 1\n", "cannot resolve host 'no-such-host.invalid'"),
    ],
    ids=["no-module", "failing-import", "syntax-error", "no-attribute", "not-an-app", "factory-not-an-app", "no-attr",
         "factory-needs-arguments", "factory-raises", "unknown-host"],
)
def test_run_explains_what_cannot_be_served(tmp_path, target, source, message):
    if source is not None:
        (tmp_path / "broken.py").write_text(source)
    host = "no-such-host.invalid" if "resolve" in message else "127.0.0.1"
    proc = start(tmp_path, target, "--port", str(free_port()), "--host", host)
    err = proc.communicate(timeout=30)[1].decode()
    assert proc.returncode == 3
    assert err.rstrip().splitlines()[-1].startswith(f"ombrel: {message}")


def test_run_reports_a_port_in_use(tmp_path):
    write_app(tmp_path)
    with __import__("socket").socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        proc = start(tmp_path, "webapp:app", "--port", str(port))
        err = proc.communicate(timeout=30)[1].decode()
    assert proc.returncode == 3
    assert f"ombrel: cannot serve on 127.0.0.1:{port}: " in err and "in use" in err


@pytest.mark.parametrize(
    "host,url_host", [("127.0.0.1", "127.0.0.1"), ("localhost", "127.0.0.1"), ("::1", "[::1]")]
)
def test_run_resolves_the_host_announces_it_and_logs_failures_with_tracebacks(tmp_path, host, url_host):
    write_app(tmp_path)
    port = free_port()
    proc = start(tmp_path, "webapp:app", "--port", str(port), "--host", host)
    try:
        wait_until(lambda: fetch_url(f"http://{url_host}:{port}/") == "first", what="serving")
        assert fetch_url(f"http://{url_host}:{port}/boom") is None  # a 500
    finally:
        code, out, err = stop(proc)
    assert code == 0
    assert err.splitlines()[0] == f"ombrel: serving on http://{url_host}:{port} (1 worker)"
    # Off a terminal the access log is plain; failures print their traceback.
    assert f"GET /boom -> 500 (" in out and "\x1b[" not in out
    block = err[err.index("ombrel: handler failed: GET /boom"):]
    assert "Traceback (most recent call last):" in block and "ZeroDivisionError: division by zero\x1b[0m" in block


def test_run_keeps_the_error_settings_of_the_settings_file(tmp_path):
    write_app(tmp_path)
    (tmp_path / "ombrel.dev.json").write_text(
        '{"config": {"server": {"error_log": "off", "error_detail": "generic", "access_log": "json"}}}'
    )
    port = free_port()
    proc = start(tmp_path, "webapp:app", "--port", str(port))
    try:
        wait_until(lambda: fetch(port) == "first", what="serving")
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/boom", timeout=2)
        assert refused.value.read() == b"Internal Server Error"
    finally:
        code, out, err = stop(proc)
    assert code == 0 and "handler failed" not in err and '"status":500' in out


def fetch_url(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as response:
            return response.read().decode()
    except OSError:
        return None


def answering_pids(port, expected, excluding=frozenset(), timeout=30.0):
    """Asks the port for its pid until `expected` distinct ones outside `excluding` answered."""
    seen = set()

    def enough():
        answer = fetch(port, "/pid")
        if answer:
            seen.add(int(answer.split(":")[1].rstrip("}")))
        return len(seen - excluding) >= expected

    wait_until(enough, timeout, what=f"{expected} workers answering")
    return seen - excluding


def test_workers_share_the_port_restart_when_killed_and_stop_together(tmp_path):
    write_app(tmp_path)
    port = free_port()
    proc = start(tmp_path, "webapp:app", "--port", str(port), "--workers", "2")
    try:
        first = answering_pids(port, 2)
        victim = min(first)
        os.kill(victim, signal.SIGKILL)
        second = answering_pids(port, 2, excluding={victim})
    finally:
        code, out, err = stop(proc)
    assert code == 0
    assert f"ombrel: serving on http://127.0.0.1:{port} (2 workers)" in err.splitlines()
    assert f"worker {victim} ended" in out
    assert all(not os.path.exists(f"/proc/{pid}") for pid in first | second)


def reuse_port_listener(port):
    holder = __import__("socket").socket()
    holder.setsockopt(__import__("socket").SOL_SOCKET, __import__("socket").SO_REUSEPORT, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    return holder


@pytest.mark.parametrize("holder", ["workers-group", "reuse-port-socket"])
def test_workers_refuse_a_port_another_process_holds(tmp_path, holder):
    write_app(tmp_path)
    port = free_port()
    if holder == "workers-group":
        first = start(tmp_path, "webapp:app", "--port", str(port), "--workers", "2")
        reason = "another ombrel --workers group holds it"
    else:
        first = reuse_port_listener(port)
        reason = "Address already in use"
    try:
        if holder == "workers-group":
            answering_pids(port, 2)
        second = start(tmp_path, "webapp:app", "--port", str(port), "--workers", "2")
        err = second.communicate(timeout=30)[1].decode()
    finally:
        if holder == "workers-group":
            stop(first)
        else:
            first.close()
    assert second.returncode == 3
    assert f"ombrel: cannot serve on 127.0.0.1:{port}: {reason}" in err


@pytest.mark.parametrize(
    "signo,workers,idle_connection",
    [
        (signal.SIGINT, 1, False),
        (signal.SIGTERM, 1, True),
        (signal.SIGINT, 2, True),
        (signal.SIGTERM, 2, False),
    ],
    ids=["int-1-worker", "term-1-worker-keep-alive", "int-2-workers-keep-alive", "term-2-workers"],
)
def test_an_idle_server_exits_promptly_on_a_signal(tmp_path, signo, workers, idle_connection):
    write_app(tmp_path)
    port = free_port()
    proc = start(tmp_path, "webapp:app", "--port", str(port), *(["--workers", "2"] if workers == 2 else []))
    connection = None
    try:
        if workers == 2:
            answering_pids(port, 2)
        else:
            wait_until(lambda: fetch(port), what="serving")
        if idle_connection:  # a keep-alive connection that sent one request and now waits
            connection = __import__("http.client").client.HTTPConnection("127.0.0.1", port, timeout=5)
            connection.request("GET", "/")
            assert connection.getresponse().read() == b"first"
        signalled = time.monotonic()
        proc.send_signal(signo)
        proc.wait(timeout=10)
        elapsed = time.monotonic() - signalled
    finally:
        if connection is not None:
            connection.close()
        stop(proc)
    assert proc.returncode == 0
    assert elapsed < 1.0, f"exited {elapsed:.3f} s after the signal"


def test_reload_restarts_after_an_edit_and_survives_a_syntax_error(tmp_path):
    pytest.importorskip("watchfiles")
    write_app(tmp_path, "first")
    port = free_port()
    log = tmp_path.parent / "reload-stderr.txt"
    with open(log, "wb") as stderr:
        proc = start(tmp_path, "webapp:app", "--port", str(port), "--reload", stderr=stderr)
    try:
        assert wait_until(lambda: fetch(port), what="serving") == "first"
        (tmp_path / "webapp.py").write_text("def (:\n")
        wait_until(lambda: "cannot import module 'webapp'" in log.read_text(), what="the failed restart reported")
        assert proc.poll() is None  # still watching
        write_app(tmp_path, "second")
        assert wait_until(lambda: fetch(port) == "second", what="reloaded")
    finally:
        code, out, _ = stop(proc)
    assert code == 0
    assert "webapp.py changed; restarting" in out
    assert "SyntaxError" in log.read_text()
