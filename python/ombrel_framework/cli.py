"""The command line: `python -m ombrel_framework run MODULE:ATTR` (also the
`ombrel` console script) imports an App and serves it, optionally in several
worker processes or restarted whenever a source file changes."""

from __future__ import annotations

import argparse
import contextlib
import fcntl
import importlib
import inspect
import ipaddress
import os
import select
import signal
import socket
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
        target = call_factory(spec, target)
    if not isinstance(target, _ombrel.App):
        raise CannotStart(f"{spec} is not an App (it is {type(target).__name__})")
    target._mount_registered()  # as the TestClient does, so tests see the same routes
    return target


def call_factory(spec: str, factory: object) -> object:
    """The factory's App; one that needs arguments or raises cannot start."""
    try:
        signature = inspect.signature(factory)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        signature = None
    if signature is not None:
        try:
            signature.bind()
        except TypeError:
            required = [
                name for name, parameter in signature.parameters.items()
                if parameter.default is parameter.empty
                and parameter.kind not in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD)
            ]
            raise CannotStart(
                f"factory {spec} needs arguments ({', '.join(required)}); it is called without any"
            ) from None
    try:
        return factory()  # type: ignore[operator]
    except Exception as error:
        traceback.print_exc()
        raise CannotStart(f"factory {spec} raised {type(error).__name__}: {error}") from None


def listen_address(host: str, port: int) -> tuple[str, str]:
    """(the address `listen` takes, the host as URLs write it): a name is
    resolved (IPv4 first), a bare IPv6 address is bracketed."""
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        address = ipaddress.ip_address(bare)
    except ValueError:
        try:
            found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except (socket.gaierror, UnicodeError) as error:
            raise CannotStart(f"cannot resolve host {host!r}: {error}") from None
        found.sort(key=lambda entry: entry[0] != socket.AF_INET)
        address = ipaddress.ip_address(found[0][4][0])
    text = f"[{address}]" if address.version == 6 else str(address)
    return text, text


def command_line_defaults() -> None:
    """What the command line serves with unless the settings say otherwise:
    failures with their tracebacks, and the access log coloured only for a
    terminal."""
    server: dict[str, object] = {}
    if settings.get("server.error_log") is None:
        server["error_log"] = "traceback"
    if settings.get("server.access_log") is None:
        server["access_log"] = "color" if sys.stdout.isatty() else "plain"
    if server:
        settings.merge({"server": {**(settings.get("server") or {}), **server}})


def serving_line(url_host: str, port: int, workers: int) -> str:
    return f"ombrel: serving on http://{url_host}:{port} ({workers} worker{'s' if workers != 1 else ''})"


def serve(spec: str, host: str, port: int, reuse_port: bool, quiet: bool = False) -> int:
    """Serves in this process until SIGINT or SIGTERM; the exit status."""
    try:
        address, url_host = listen_address(host, port)
        app = load_app(spec)
    except CannotStart as reason:
        say(f"ombrel: {reason}", error=True)
        return EXIT_CANNOT_START
    command_line_defaults()
    if reuse_port:
        settings.merge({"server": {"reuse_port": True}})

    def announce(bound: int) -> None:
        if not quiet:
            say(serving_line(url_host, bound, 1), error=True)

    try:
        app.listen(address, port, on_bound=announce)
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
    """Set by SIGINT or SIGTERM in a supervisor; remembers which came. Its
    `sleep` ends at once when one comes, so stopping costs no poll interval."""

    def __init__(self) -> None:
        self.signo: int | None = None
        self._wake_read, self._wake_write = os.pipe()
        for descriptor in (self._wake_read, self._wake_write):
            os.set_blocking(descriptor, False)
        signal.set_wakeup_fd(self._wake_write, warn_on_full_buffer=False)
        for signo in (signal.SIGINT, signal.SIGTERM):
            signal.signal(signo, self._raise)

    def _raise(self, signo: int, _frame: object) -> None:
        self.signo = signo

    def sleep(self, seconds: float) -> None:
        if self.signo is None:
            select.select([self._wake_read], [], [], seconds)
        with contextlib.suppress(BlockingIOError):
            os.read(self._wake_read, 64)

def serving_command(spec: str, host: str, port: int, reuse_port: bool) -> list[str]:
    command = [sys.executable, "-m", "ombrel_framework", "run", spec, "--host", host, "--port", str(port)]
    return command + (["--reuse-port", "--quiet"] if reuse_port else [])


@contextlib.contextmanager
def port_claim(address: str, port: int) -> Iterator[None]:
    """Holds the port for one group of workers, or refuses it: a lock file per
    user and port keeps out another `--workers` group, which SO_REUSEPORT
    would otherwise let share the traffic, and a bind without SO_REUSEPORT
    finds any other process holding the port, whatever its options."""
    lock_path = os.path.join(tempfile.gettempdir(), f"ombrel-{os.getuid()}-port-{port}.lock")
    with open(lock_path, "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise CannotStart(f"cannot serve on {address}:{port}: another ombrel --workers group holds it") from None
        family = socket.AF_INET6 if address.startswith("[") else socket.AF_INET
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            # Past connections in TIME_WAIT do not hold the port; a listener does.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address.strip("[]"), port))
            except OSError as error:
                raise CannotStart(f"cannot serve on {address}:{port}: {error.strerror or error}") from None
        yield


def wait_serving(address: str, port: int, workers: Sequence[subprocess.Popen], stop: StopFlag) -> bool:
    """Whether a worker accepts on the port before any of them ends."""
    while stop.signo is None and all(worker.poll() is None for worker in workers):
        try:
            with socket.create_connection((address.strip("[]"), port), timeout=POLL_SECONDS):
                return True
        except OSError:
            stop.sleep(POLL_SECONDS / 5)
    return False


def stop_all(children: Sequence[subprocess.Popen], signo: int) -> None:
    for child in children:
        if child.poll() is None:
            child.send_signal(signo)
    for child in children:
        child.wait()


def supervise_workers(spec: str, host: str, port: int, count: int) -> int:
    """Runs `count` serving processes sharing the port; restarts one that
    dies; forwards SIGINT and SIGTERM and returns once all have stopped. A
    port another process holds is refused (see `port_claim`)."""
    try:
        address, url_host = listen_address(host, port)
        load_app(spec)  # a module that cannot load is reported once, here
        with port_claim(address, port):
            return run_workers(spec, address, url_host, port, count)
    except CannotStart as reason:
        say(f"ombrel: {reason}", error=True)
        return EXIT_CANNOT_START


def run_workers(spec: str, address: str, url_host: str, port: int, count: int) -> int:
    stop = StopFlag()
    command = serving_command(spec, address, port, reuse_port=True)
    with metrics_segment() as segment:

        def start_worker(index: int) -> subprocess.Popen:
            # A restarted worker keeps its index, so its metrics go on from where they were.
            env = dict(os.environ, OMBREL_METRICS_SHM=segment, OMBREL_WORKER_INDEX=str(index), OMBREL_WORKERS=str(count))
            return subprocess.Popen(command, env=env)

        workers = [start_worker(index) for index in range(count)]
        say(f"ombrel: {count} workers on {address}:{port} (pids {', '.join(str(w.pid) for w in workers)})")
        if wait_serving(address, port, workers, stop):
            say(serving_line(url_host, port, count), error=True)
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
            stop.sleep(POLL_SECONDS)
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
    run.add_argument("--host", default="127.0.0.1", help="address or host name to bind (default 127.0.0.1)")
    run.add_argument("--port", type=int, default=8000, help="port to bind (default 8000)")
    run.add_argument("--reload", action="store_true", help="restart when a file under the working directory changes")
    run.add_argument("--workers", type=int, default=1, help="serving processes sharing the port (default 1)")
    run.add_argument("--reuse-port", action="store_true", help=argparse.SUPPRESS)  # set for each worker
    run.add_argument("--quiet", action="store_true", help=argparse.SUPPRESS)  # the supervisor says it once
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
    return serve(args.app, args.host, args.port, args.reuse_port, args.quiet)
