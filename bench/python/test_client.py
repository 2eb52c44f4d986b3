"""The in-process test client: microseconds per request to a plaintext route.

    .venv/bin/python bench/python/test_client.py [--requests N]

Times `TestClient.get` (the whole client: request built, routed, handler
called, response read back) and `App.handle_direct` alone, best of 5 runs.
"""

from __future__ import annotations

import argparse
import time

from ombrel_framework import _ombrel
from ombrel_framework.testing import TestClient


def best_microseconds(call, count: int) -> float:
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        for _ in range(count):
            call()
        best = min(best, (time.perf_counter() - started) / count * 1e6)
    return best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=20_000)
    count = parser.parse_args().requests
    app = _ombrel.App()
    app.route("GET", "/plaintext", lambda request: "Hello, World!")
    client = TestClient(app)
    fields = [("host", "testserver")]
    direct = best_microseconds(lambda: app.handle_direct("GET", "/plaintext", fields, b""), count)
    whole = best_microseconds(lambda: client.get("/plaintext"), count)
    print(f"App.handle_direct: {direct:.1f} us per request")
    print(f"TestClient.get:    {whole:.1f} us per request")


if __name__ == "__main__":
    main()
