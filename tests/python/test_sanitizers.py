"""The sanitized run tests what it claims to, and the way out of it for
processes that are not ours works."""

import subprocess
import sys

import pytest

from ombrel_framework import _ombrel
from sanitizers import SANITIZED, unsanitized_environment

pytestmark = pytest.mark.skipif(not SANITIZED, reason="only in sanitized runs (scripts/sanitize.sh)")

MAPS_ASAN = "import sys; sys.exit(0 if 'libasan' in open('/proc/self/maps').read() else 1)"


def test_the_extension_under_test_is_the_sanitized_build():
    assert "libasan" in open("/proc/self/maps").read()
    assert "/build/asan/" in _ombrel.__file__


@pytest.mark.parametrize(
    "env, has_runtime",
    [(None, True), (unsanitized_environment(), False)],
    ids=["our child inherits the runtimes", "a foreign child does not"],
)
def test_children_get_the_runtimes_only_when_they_are_ours(env, has_runtime):
    child = subprocess.run([sys.executable, "-c", MAPS_ASAN], env=env, timeout=60)
    assert (child.returncode == 0) == has_runtime
