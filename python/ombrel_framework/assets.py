"""The UI kit's static files, served by the application itself.

`mount(app)` adds GET (and HEAD) routes for the form script and the component
stylesheet under a prefix, so a page can load them with

    <link rel="stylesheet" href="/_ombrel/components.css">
    <script src="/_ombrel/form.js" defer></script>

without a hand-written route. Both carry an ETag: a browser keeps them for an
hour, then asks again and gets 304 Not Modified while they are unchanged.
"""

from __future__ import annotations

import hashlib
from typing import Any, Callable, Dict, List, Optional

from ombrel_framework import _ombrel

__all__ = ["mount", "ASSETS"]

# (file name under the prefix, built-in template, content type)
ASSETS = [
    ("form.js", "ombrel/form.js", "text/javascript; charset=utf-8"),
    ("components.css", "ombrel/components.css", "text/css; charset=utf-8"),
]

# Revalidated hourly: an upgrade of the package changes the files under the
# same URL, and the ETag makes the check cheap.
CACHE_CONTROL = "public, max-age=3600"

Handler = Callable[[Dict[str, Any]], Dict[str, Any]]


def asset_handler(text: str, content_type: str) -> Handler:
    etag = '"' + hashlib.sha256(text.encode()).hexdigest()[:32] + '"'
    headers = {"content-type": content_type, "etag": etag, "cache-control": CACHE_CONTROL}

    def serve(request: Dict[str, Any]) -> Dict[str, Any]:
        wanted = request["headers"].get("if-none-match", "")
        if wanted.strip() == "*" or etag in (tag.strip().removeprefix("W/") for tag in wanted.split(",")):
            return {"status": 304, "headers": {"etag": etag, "cache-control": CACHE_CONTROL}, "body": ""}
        return {"status": 200, "headers": dict(headers), "body": text}

    return serve


def mount(app: _ombrel.App, prefix: str = "/_ombrel", templates_root: Optional[str] = None) -> List[str]:
    """Serves the kit's `form.js` and `components.css` under `prefix`; the
    paths it added. They are rendered once, now, with the application's
    templates directory (`templates_root`, as ``render_template`` takes it),
    so an application's own "ombrel/components.css" is the one served."""
    if not isinstance(prefix, str) or not prefix.startswith("/"):
        raise ValueError(f"prefix must be a path starting with '/', not {prefix!r}")
    base = prefix.rstrip("/")
    paths = []
    for file_name, template, content_type in ASSETS:
        handler = asset_handler(_ombrel.render_template(template, None, templates_root), content_type)
        path = f"{base}/{file_name}"
        app.route("GET", path, handler)
        app.route("HEAD", path, handler)
        paths.append(path)
    return paths
