"""Static files and compression on Ombrel, for bench/python/static_files.py:
STATIC_ROOT=DIR python -m ombrel_framework run static_ombrel:create_app

The access log is off (the peers run theirs off); answers are compressed
with gzip at level 6, as the Starlette peer's GZipMiddleware is set. Routes:
  /plaintext     readiness probe
  /static/...    the files of $STATIC_ROOT, served natively
  /json          about 100 KiB of JSON
"""

import os

from ombrel_framework import _ombrel, settings

DOCUMENT = {"items": [{"id": n, "name": f"item {n}", "price": n * 1.25, "tags": ["red", "large"]}
                      for n in range(1500)]}


def create_app():
    settings.merge({"server": {"access_log": "off", "compression": "gzip", "compression_level": 6}})
    app = _ombrel.App()
    app.route("GET", "/plaintext", lambda request: "Hello, World!")
    app.route("GET", "/json", lambda request: DOCUMENT)
    app.static("/static", os.environ["STATIC_ROOT"])
    return app
