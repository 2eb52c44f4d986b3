import pytest

from sanitizers import SANITIZED


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers",
        "unsanitized(reason): starts processes that are not ours, which cannot run with the "
        "sanitizer runtimes preloaded; skipped in sanitized runs (see sanitizers.py)",
    )


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    if not SANITIZED:
        return
    for item in items:
        marker = item.get_closest_marker("unsanitized")
        if marker is not None:
            reason = marker.args[0] if marker.args else "starts processes that are not ours"
            item.add_marker(pytest.mark.skip(reason=f"sanitized run: {reason}"))
