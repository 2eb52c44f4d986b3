"""The benchmark routes on socketify (uWebSockets under Python, one thread):
python socketify_app.py HOST PORT

Handlers are synchronous and write their answers directly, the fastest form
it offers; path parameters come from its router, the query from its parser.
"""

import json
import sys

from socketify import App, AppListenOptions

TRUE = {"1", "true", "yes", "on"}


def _json(res, value):
    res.write_header("Content-Type", "application/json")
    res.end(json.dumps(value, separators=(",", ":")))


def plaintext(res, req):
    res.write_header("Content-Type", "text/plain; charset=utf-8")
    res.end("Hello, World!")


def json_message(res, req):
    _json(res, {"message": "Hello, World!"})


def user(res, req):
    _json(res, {"id": req.get_parameter(0), "q": req.get_query("q") or ""})


def item(res, req):
    try:
        item_id = int(req.get_parameter(0))
        limit = int(req.get_query("limit") or "20")
    except ValueError:
        res.write_status(400)
        res.end("bad parameter")
        return
    active = (req.get_query("active") or "").lower() in TRUE
    _json(res, {"item_id": item_id, "limit": limit, "active": active})


def main(host, port):
    app = App()
    app.get("/plaintext", plaintext)
    app.get("/json", json_message)
    app.get("/users/:id", user)
    app.get("/items/:item_id", item)
    app.listen(AppListenOptions(port=int(port), host=host))
    app.run()


if __name__ == "__main__":
    main(*sys.argv[1:])
