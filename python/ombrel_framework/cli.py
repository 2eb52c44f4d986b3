"""The command line: `python -m ombrel_framework run MODULE:ATTR` (also the
`ombrel` console script) imports an App and serves it, optionally in several
worker processes or restarted whenever a source file changes."""

from __future__ import annotations

import argparse
import contextlib
import importlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import traceback
from collections.abc import Iterator, Sequence

from ombrel_framework import __version__, _ombrel, settings

# A serving process that could not start (the module, the attribute, the
# address or the App's startup): the supervisor must not restart it as it is.
EXIT_CANNOT_START = 3

# How often a supervisor looks at its children and at signals.
POLL_SECONDS = 0.1

# Files whose change restarts a server run with --reload.
RELOAD_SUFFIXES = (".py", ".html", ".htm", ".jinja", ".j2", ".txt", ".css", ".js", ".json")


def say(text: str, error: bool = False) -> None:
    """Prints a line; a closed output never ends the process."""
    try:
        print(text, file=sys.stderr if error else sys.stdout, flush=True)
    except (OSError, ValueError):
        pass


class CannotStart(Exception):
    """A clear reason the App cannot be served; printed without a traceback."""


def load_app(spec: str) -> _ombrel.App:
    """The App named by "module:attribute"; a callable that is not an App is
    a factory and is called without arguments."""
    module_name, _, attribute = spec.partition(":")
    if not module_name or not attribute:
        raise CannotStart(f"expected MODULE:ATTR, got {spec!r}")
    if os.getcwd() not in sys.path:
        sys.path.insert(0, os.getcwd())
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name is not None and module_name.startswith(error.name):
            raise CannotStart(f"cannot import module {module_name!r}: no such module") from None
        traceback.print_exc()
        raise CannotStart(f"cannot import module {module_name!r}: {type(error).__name__}: {error}") from None
    except Exception as error:  # any failure of the module's own code
        traceback.print_exc()
        raise CannotStart(f"cannot import module {module_name!r}: {type(error).__name__}: {error}") from None
    try:
        target = getattr(module, attribute)
    except AttributeError:
        raise CannotStart(f"module {module_name!r} has no attribute {attribute!r}") from None
    if not isinstance(target, _ombrel.App) and callable(target):
        target = target()
    if not isinstance(target, _ombrel.App):
        raise CannotStart(f"{spec} is not an App (it is {type(target).__name__})")
    if _ombrel.has_unversioned_routes() or _ombrel.route_versions():
        target.mount_routes()
    return target


def serve(spec: str, host: str, port: int, reuse_port: bool) -> int:
    """Serves in this process until SIGINT or SIGTERM; the exit status."""
    try:
        app = load_app(spec)
    except CannotStart as reason:
        say(f"ombrel: {reason}", error=True)
        return EXIT_CANNOT_START
    if reuse_port:
        settings.merge({"server": {"reuse_port": True}})
    try:
        app.listen(host, port)
    except KeyboardInterrupt:
        return 0
    except Exception as error:
        from ombrel_framework import lifecycle

        if error is lifecycle.last_startup_failure:
            traceback.print_exc()
            say(f"ombrel: the App's startup failed: {type(error).__name__}: {error}", error=True)
            return EXIT_CANNOT_START
        if not isinstance(error, RuntimeError):
            raise
        say(f"ombrel: cannot serve on {host}:{port}: {error}", error=True)
        return EXIT_CANNOT_START
    return 0


class StopFlag:
    """Set by SIGINT or SIGTERM in a supervisor; remembers which came."""

    def __init__(self) -> None:
        self.signo: int | None = None
        for signo in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signo, self._raise)

    def _raise(self, signo: int, _frame: object) -> None:
        self.signo = signo


def serving_command(spec: str, host: str, port: int, reuse_port: bool) -> list[str]:
    command = [sys.executable, "-m", "ombrel_framework", "run", spec, "--host", host, "--port", str(port)]
    return command + (["--reuse-port"] if reuse_port else [])


def stop_all(children: Sequence[subprocess.Popen], signo: int) -> None:
    for child in children:
        if child.poll() is None:
            child.send_signal(signo)
    for child in children:
        child.wait()


def supervise_workers(spec: str, host: str, port: int, count: int) -> int:
    """Runs `count` serving processes sharing the port; restarts one that
    dies; forwards SIGINT and SIGTERM and returns once all have stopped."""
    try:
        load_app(spec)  # a module that cannot load is reported once, here
    except CannotStart as reason:
        say(f"ombrel: {reason}", error=True)
        return EXIT_CANNOT_START
    stop = StopFlag()
    command = serving_command(spec, host, port, reuse_port=True)
    with metrics_segment() as segment:

        def start_worker(index: int) -> subprocess.Popen:
            # A restarted worker keeps its index, so its metrics go on from where they were.
            env = dict(os.environ, OMBREL_METRICS_SHM=segment, OMBREL_WORKER_INDEX=str(index), OMBREL_WORKERS=str(count))
            return subprocess.Popen(command, env=env)

        workers = [start_worker(index) for index in range(count)]
        say(f"ombrel: {count} workers on {host}:{port} (pids {', '.join(str(w.pid) for w in workers)})")
        while stop.signo is None:
            for index, worker in enumerate(workers):
                status = worker.poll()
                if status is None or stop.signo is not None:
                    continue
                if status == EXIT_CANNOT_START:
                    say(f"ombrel: worker {worker.pid} could not start; stopping", error=True)
                    stop_all(workers, signal.SIGTERM)
                    return EXIT_CANNOT_START
                workers[index] = start_worker(index)
                say(f"ombrel: worker {worker.pid} ended ({status}); started {workers[index].pid}")
            time.sleep(POLL_SECONDS)
        stop_all(workers, stop.signo)
    return 0


@contextlib.contextmanager
def metrics_segment() -> Iterator[str]:
    """An empty file the workers map as their shared metrics segment (sized
    by them, sparse until used), removed when they are done. In memory
    (/dev/shm) where there is one."""
    folder = "/dev/shm" if os.path.isdir("/dev/shm") else None
    fd, path = tempfile.mkstemp(prefix="ombrel-metrics-", dir=folder)
    os.close(fd)
    try:
        yield path
    finally:
        with contextlib.suppress(OSError):
            os.unlink(path)


def reload_filter(change: object, path: str) -> bool:
    return path.endswith(RELOAD_SUFFIXES) and f"{os.sep}." not in path and "__pycache__" not in path


def supervise_reload(spec: str, host: str, port: int) -> int:
    """Serves in a child process restarted whenever a source, template or
    settings file under the working directory changes. A child that cannot
    start (a syntax error just saved) is reported and the watch goes on."""
    try:
        import watchfiles
    except ImportError:
        say("ombrel: --reload needs watchfiles: pip install 'ombrel-framework[reload]'", error=True)
        return 2
    stop = StopFlag()
    command = serving_command(spec, host, port, reuse_port=False)
    child = subprocess.Popen(command)
    root = os.getcwd()
    while stop.signo is None:
        changes = watchfiles.watch(
            root, watch_filter=reload_filter, rust_timeout=int(POLL_SECONDS * 1000), yield_on_timeout=True,
            raise_interrupt=False,
        )
        for changed in changes:
            if stop.signo is not None:
                break
            if not changed:
                continue
            names = sorted({os.path.relpath(path, root) for _, path in changed})
            say(f"ombrel: {', '.join(names)} changed; restarting")
            stop_all([child], signal.SIGTERM)
            child = subprocess.Popen(command)
        break
    stop_all([child], stop.signo or signal.SIGTERM)
    return 0


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="ombrel", description="Serve an Ombrel App.")
    parser.add_argument("--version", action="version", version=f"ombrel-framework {__version__}")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="serve MODULE:ATTR (an App, or a factory returning one)")
    run.add_argument("app", metavar="MODULE:ATTR")
    run.add_argument("--host", default="127.0.0.1", help="numeric address to bind (default 127.0.0.1)")
    run.add_argument("--port", type=int, default=8000, help="port to bind (default 8000)")
    run.add_argument("--reload", action="store_true", help="restart when a file under the working directory changes")
    run.add_argument("--workers", type=int, default=1, help="serving processes sharing the port (default 1)")
    run.add_argument("--reuse-port", action="store_true", help=argparse.SUPPRESS)  # set for each worker
    args = parser.parse_args(argv)
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be between 0 and 65535")
    if args.reload and args.workers > 1:
        parser.error("--reload and --workers cannot be combined")
    if args.workers > 1 and args.port == 0:
        parser.error("--workers needs a fixed --port")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    if args.reload:
        return supervise_reload(args.app, args.host, args.port)
    if args.workers > 1:
        return supervise_workers(args.app, args.host, args.port, args.workers)
    return serve(args.app, args.host, args.port, args.reuse_port)
