"""Form bodies on Ombrel, for bench/python/uploads.py:
UPLOAD_DIR=DIR python -m ombrel_framework run uploads_ombrel:create_app

The access log is off (the peer runs its own off); files over the default
spool size (1 MiB) go to temporary files under $UPLOAD_DIR (default the
system's temporary directory), where the peer's go too. Routes:
  /plaintext   readiness probe
  POST /upload a multipart body: the total size of its files, as text
  POST /form   a urlencoded body: its number of fields, as text
Both read only what the server already parsed, so that the figures are the
cost of taking the body in, not of the handler.
"""

import os
import tempfile

from ombrel_framework import _ombrel, settings


def plaintext(request):
    return "Hello, World!"


def upload(request):
    return str(sum(f.size for files in request["files"].values() for f in files))


def form(request):
    return str(len(request["form"]))


def create_app():
    settings.merge({"server": {"access_log": "off",
                               "upload_dir": os.environ.get("UPLOAD_DIR", tempfile.gettempdir())}})
    app = _ombrel.App()
    app.route("GET", "/plaintext", plaintext)
    # No body limit: the largest upload measured is 1 GiB.
    app.route("POST", "/upload", upload, uploads=True, max_body_bytes=0)
    app.route("POST", "/form", form, uploads=True)
    return app
