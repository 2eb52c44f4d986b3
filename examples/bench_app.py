"""The benchmark's three routes on Ombrel: python examples/bench_app.py [HOST] PORT

Kept in step with the peers' apps under bench/python/apps: the same paths,
the same bodies, synchronous handlers (the fastest kind on every server).
"""

import sys

from ombrel_framework import _ombrel


def plaintext(request):
    return "Hello, World!"


def json_message(request):
    return {"message": "Hello, World!"}


def user(request):
    return {"id": request["params"]["id"], "q": request["query"].get("q", "")}


def main(argv):
    if len(argv) not in (1, 2):
        sys.exit("usage: python examples/bench_app.py [HOST] PORT")
    host, port = ("127.0.0.1", argv[0]) if len(argv) == 1 else argv
    app = _ombrel.App()
    app.route("GET", "/plaintext", plaintext)
    app.route("GET", "/json", json_message)
    app.route("GET", "/users/{id}", user)
    try:
        app.listen(host, int(port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
