"""Sanitized test runs, and the processes a test starts.

scripts/sanitize.sh runs this suite against the ASan/UBSan build of the
extension: it preloads the sanitizer runtimes into the interpreter
(LD_PRELOAD) and sets OMBREL_SANITIZED=1. Every process a test starts
inherits both, which is what our own servers (serving/server.py) need.

A process that is not ours (a browser, its driver) must not run with the
sanitizer runtimes preloaded:
- start it with env=unsanitized_environment(), or
- where its environment cannot be chosen, mark the test
  @pytest.mark.unsanitized("reason") and it is skipped in sanitized runs.
"""

from __future__ import annotations

import os
from collections.abc import Mapping

SANITIZED = os.environ.get("OMBREL_SANITIZED") == "1"

_SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "OMBREL_SANITIZED")


def unsanitized_environment(base: Mapping[str, str] | None = None) -> dict[str, str]:
    """`base` (the current environment by default) without the sanitizer preload."""
    env = dict(os.environ if base is None else base)
    for name in _SANITIZER_VARIABLES:
        env.pop(name, None)
    return env
