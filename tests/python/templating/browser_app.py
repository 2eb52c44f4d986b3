"""The app the browser tests drive: a form page with its JSON endpoints, and
the monitor page rendered from a hand-built panel context."""

import os
import pathlib
import urllib.parse

from ombrel_framework import assets
from ombrel_framework._ombrel import App, render_template
from templating.panel import panel_context

PAGES = str(pathlib.Path(__file__).parent / "pages")
DEAD_URL = os.environ.get("DEAD_URL", "http://127.0.0.1:9/nowhere")


def html(body: str) -> dict:
    return {"status": 200, "headers": {"content-type": "text/html; charset=utf-8"}, "body": body}


def save_profile(request: dict) -> dict:
    fields = dict(urllib.parse.parse_qsl(request["body"], keep_blank_values=True))
    phone = fields.get("phone", "")
    if not phone.strip().isdigit():
        # ok false with no message: the page says "Validation failed".
        return {
            "status": 422,
            "body": {"ok": False, "errors": {"phone": "Use digits only"}, "fields": {"phone": phone.strip(), "password": "x"}},
        }
    return {"status": 200, "body": {"ok": True, "message": f"Saved {fields['name']}", "fields": {"name": fields["name"].title()}}}


def save_bookmark(request: dict) -> dict:
    fields = dict(urllib.parse.parse_qsl(request["body"], keep_blank_values=True))
    if not fields.get("url", "").startswith(("http://", "https://")):
        return {"status": 422, "body": {"ok": False, "errors": {"url": "Use an http(s) URL"}}}
    return {"status": 201, "body": {"ok": True, "message": f"Saved {fields['title']} ({fields['kind']}, {fields.get('public', 'off')})"}}


BOOKMARKS = [["Docs", {"href": "https://example.com/docs", "label": "example.com"}],
             ["Trap", {"href": "javascript:alert(1)", "label": "trap"}]]

app = App()
assets.mount(app)
app.route("GET", "/kit-form", lambda request: html(render_template("kit_form.html", {"rows": BOOKMARKS}, PAGES)))
app.route("POST", "/bookmarks", save_bookmark)
app.route("GET", "/form", lambda request: html(render_template("form.html", {"dead_url": DEAD_URL}, PAGES)))
app.route(
    "GET",
    "/form.js",
    lambda request: {
        "status": 200,
        "headers": {"content-type": "text/javascript; charset=utf-8"},
        "body": render_template("ombrel/form.js", None, PAGES),
    },
)
app.route("POST", "/profile", save_profile)
app.route("POST", "/plain", lambda request: "this is not JSON")
app.route(
    "GET",
    "/monitor",
    lambda request: html(render_template("ombrel/monitor.html", panel_context(entries=25, events=4, tasks=3), PAGES)),
)
