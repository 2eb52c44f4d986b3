"""The built-in monitor page: the process-wide cache and the background tasks.

`mount_monitor(app)` adds two GET routes when the monitor configuration
(``monitor.enabled`` and ``monitor.path``, installed by ``cache_configure``)
enables it: the page rendered from "ombrel/monitor.html" and its JSON twin,
the cache snapshot, under the page's path followed by "/json". The page shows
cached values, so in production it belongs behind the application's own
access control.
"""

from __future__ import annotations

from typing import Any, Dict, Optional

from ombrel_framework import _ombrel

__all__ = ["mount_monitor", "html_response"]


def html_response(body: str) -> Dict[str, Any]:
    return {"status": 200, "headers": {"content-type": "text/html; charset=utf-8"}, "body": body}


# Both answers show the cache as it is now: a browser or a proxy that kept
# one would show stale values, or show them to someone else.
NO_STORE = {"cache-control": "no-store"}


def monitor_json(request: Dict[str, Any]) -> Dict[str, Any]:
    return {"status": 200, "headers": dict(NO_STORE), "body": _ombrel.cache_snapshot()}


def mount_monitor(app: _ombrel.App, templates_root: Optional[str] = None) -> bool:
    """Mounts the page and its JSON twin when the monitor is enabled; True
    when it did. Call it after ``cache_configure``: the configuration is read
    now, and routes of a running server do not change. `templates_root` is
    the application's own templates directory, passed on to
    ``render_template`` so that the page shares the application's engine."""
    config = _ombrel.cache_snapshot().get("monitor", {})
    if not config.get("enabled"):
        return False
    path = config["path"]

    def monitor_page(request: Dict[str, Any]) -> Dict[str, Any]:
        context = _ombrel.cache_panel_context()
        response = html_response(_ombrel.render_template("ombrel/monitor.html", context, templates_root))
        response["headers"].update(NO_STORE)
        return response

    app.route("GET", path, monitor_page)
    app.route("GET", path + "/json", monitor_json)
    return True
