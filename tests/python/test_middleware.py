import pytest

from ombrel_framework.middleware import dispatch_route


class Trace:
    """Every layer appends a tag, so one string pins the order of a run."""

    def __init__(self):
        self.text = ""

    def handler(self, request):
        self.text += "H"
        return {"handled": request["path"]}

    def function(self, tag):
        def mw(request, call_next):
            self.text += tag.upper()
            result = call_next(request)
            self.text += tag
            return result

        return mw

    def object_with_dispatch(self, tag):
        trace = self

        class Middleware:
            def dispatch(self, request, call_next):
                trace.text += tag.upper()
                result = call_next(request)
                trace.text += tag
                return result

        return Middleware()


def test_no_middleware_calls_the_invoker_directly():
    request = {"path": "/x"}
    seen = []
    result = dispatch_route(request, lambda r: seen.append(r) or "ok", [])
    assert result == "ok" and seen[0] is request


@pytest.mark.parametrize(
    "layers, expected",
    [
        ("f", "FHf"),
        ("fg", "FGHgf"),
        ("do", "DOHod"),
        ("fdg", "FDGHgdf"),
    ],
)
def test_first_middleware_is_outermost(layers, expected):
    trace = Trace()
    middleware = [
        trace.object_with_dispatch(tag) if tag in "do" else trace.function(tag)
        for tag in layers
    ]
    assert dispatch_route({"path": "/p"}, trace.handler, middleware) == {"handled": "/p"}
    assert trace.text == expected


def test_middleware_can_answer_without_the_handler():
    trace = Trace()

    def deny(request, call_next):
        trace.text += "X"
        return {"status": 401, "body": "unauthorized"}

    result = dispatch_route(
        {"path": "/p"}, trace.handler, [trace.function("a"), deny, trace.function("b")]
    )
    assert result == {"status": 401, "body": "unauthorized"}
    assert trace.text == "AXa"


def test_middleware_changes_request_and_result():
    def add_user(request, call_next):
        return call_next({**request, "state": {"user": "ann"}})

    def wrap(request, call_next):
        return {"status": 200, "body": call_next(request)}

    result = dispatch_route(
        {"path": "/p", "state": {}}, lambda r: r["state"]["user"], [wrap, add_user]
    )
    assert result == {"status": 200, "body": "ann"}


def test_exceptions_cross_layers_and_can_be_caught():
    trace = Trace()

    def fail(request):
        trace.text += "H"
        raise LookupError("gone")

    def recover(request, call_next):
        try:
            return call_next(request)
        except LookupError as exc:
            return {"status": 404, "body": str(exc)}

    with pytest.raises(LookupError, match="gone"):
        dispatch_route({}, fail, [trace.function("a")])
    assert trace.text == "AH"  # "a" after the call never ran

    assert dispatch_route({}, fail, [recover, trace.function("b")]) == {
        "status": 404,
        "body": "gone",
    }


def test_unusable_middleware_fails_before_anything_runs():
    trace = Trace()
    with pytest.raises(TypeError, match="got int"):
        dispatch_route({"path": "/p"}, trace.handler, [trace.function("a"), 5])
    assert trace.text == ""
