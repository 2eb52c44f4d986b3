"""Bounded polling, so that a fault fails a test instead of hanging it."""

import time


def eventually(condition, timeout=10.0, interval=0.005):
    """The first truthy value of `condition()` within `timeout` seconds, or
    None when there was none."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            return None
        time.sleep(interval)
