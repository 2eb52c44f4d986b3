"""Argument errors of the module's callables, word for word.

Arity and keyword errors read as the interpreter writes them for a def with
the same signature (methods name their class and do not count self);
conversion failures read "argument 'NAME': must be WANTED, not GIVEN".
"""

import pytest

from ombrel_framework._ombrel import OmbrelBaseApi, Settings, fingerprint_headers, http_error_to_response

s = Settings()
api = OmbrelBaseApi({})

CASES = [
    # Arity and keywords.
    (lambda: http_error_to_response(1, 2, 3, 4), TypeError,
     "http_error_to_response() takes 3 positional arguments but 4 were given"),
    (lambda: http_error_to_response(), TypeError,
     "http_error_to_response() missing 3 required positional arguments: 'status', 'detail', and 'headers'"),
    (lambda: http_error_to_response(404, "x"), TypeError,
     "http_error_to_response() missing 1 required positional argument: 'headers'"),
    (lambda: http_error_to_response(404, "x", None, extra=1), TypeError,
     "http_error_to_response() got an unexpected keyword argument 'extra'"),
    (lambda: http_error_to_response(404, "x", None, status=1), TypeError,
     "http_error_to_response() got multiple values for argument 'status'"),
    (lambda: fingerprint_headers(1), TypeError, "fingerprint_headers() takes 0 positional arguments but 1 was given"),
    (lambda: Settings(1), TypeError, "Settings() takes 0 positional arguments but 1 was given"),
    (lambda: Settings(env="x"), TypeError, "Settings() got an unexpected keyword argument 'env'"),
    (lambda: Settings.__new__(Settings, 1), TypeError, "Settings() takes 0 positional arguments but 1 was given"),
    (lambda: s.get(), TypeError, "Settings.get() missing 1 required positional argument: 'key'"),
    (lambda: s.get("a", 1, 2), TypeError, "Settings.get() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: s.get("a", 1, 2, defualt=3), TypeError,
     "Settings.get() takes from 1 to 2 positional arguments but 3 positional arguments "
     "(and 1 keyword-only argument) were given"),
    (lambda: s.get("a", key="b"), TypeError, "Settings.get() got multiple values for argument 'key'"),
    (lambda: s.get("a", dflt=3), TypeError, "Settings.get() got an unexpected keyword argument 'dflt'"),
    (lambda: s.configure(1), TypeError, "Settings.configure() takes 0 positional arguments but 1 was given"),
    (lambda: s.clear(1), TypeError, "Settings.clear() takes 0 positional arguments but 1 was given"),
    (lambda: OmbrelBaseApi(), TypeError, "OmbrelBaseApi() missing 1 required positional argument: 'request'"),
    (lambda: OmbrelBaseApi({}, {}), TypeError, "OmbrelBaseApi() takes 1 positional argument but 2 were given"),
    (lambda: api.response(1, 2, 3, 4), TypeError,
     "OmbrelBaseApi.response() takes from 0 to 3 positional arguments but 4 were given"),
    # Conversions.
    (lambda: http_error_to_response("404", "x", None), TypeError, "argument 'status': must be int, not str"),
    (lambda: http_error_to_response(None, "x", None), TypeError, "argument 'status': must be int, not None"),
    (lambda: http_error_to_response(70000, "x", None), OverflowError, "Python int too large for C unsigned short"),
    (lambda: http_error_to_response(-1, "x", None), OverflowError, "can't convert negative value to unsigned int"),
    (lambda: http_error_to_response(2**64, "x", None), OverflowError,
     "Python int too large to convert to C unsigned long"),
    (lambda: http_error_to_response(404, "x", []), TypeError, "argument 'headers': must be dict or None, not list"),
    (lambda: http_error_to_response(404, "x", {"a": 1}), TypeError, "argument 'headers': values must be str, not int"),
    (lambda: http_error_to_response(404, "x", {1: "a"}), TypeError, "argument 'headers': keys must be str, not int"),
    (lambda: s.get(1), TypeError, "argument 'key': must be str, not int"),
    (lambda: s[1], TypeError, "argument 'key': must be str, not int"),
    (lambda: 1 in s, TypeError, "argument 'key': must be str, not int"),
    (lambda: s.merge([("a", 1)]), TypeError, "argument 'values': must be dict, not list"),
    (lambda: s.load_json(1), TypeError, "argument 'path': must be str or None, not int"),
    (lambda: s.load_json(env=b"dev"), TypeError, "argument 'env': must be str or None, not bytes"),
    (lambda: s.load_json(extra_roots="conf"), TypeError,
     "argument 'extra_roots': must be a sequence of str or None, not str"),
    (lambda: s.ensure_loaded(extra_roots=["conf", 1]), TypeError, "argument 'extra_roots': items must be str, not int"),
    (lambda: OmbrelBaseApi([]), TypeError, "argument 'request': must be dict, not list"),
    (lambda: OmbrelBaseApi(request=None), TypeError, "argument 'request': must be dict, not None"),
    (lambda: api.response(status="200"), TypeError, "argument 'status': must be int, not str"),
    (lambda: api.response(status=70000), OverflowError, "Python int too large for C unsigned short"),
    (lambda: api.response(headers=[]), TypeError, "argument 'headers': must be dict or None, not list"),
    # The first argument in signature order decides.
    (lambda: http_error_to_response("x", {1: 2}, []), TypeError, "argument 'status': must be int, not str"),
    (lambda: http_error_to_response(70000, {1: 2}, []), OverflowError, "Python int too large for C unsigned short"),
    (lambda: http_error_to_response(404, {1: 2}, []), TypeError, "dict keys must be str, not int"),
    (lambda: api.response({"a": 2**63}, "x"), OverflowError, "Python int too large to convert to C long"),
    (lambda: s.load_json(1, 2, "x"), TypeError, "argument 'path': must be str or None, not int"),
]


@pytest.mark.parametrize("call, exception, message", CASES)
def test_argument_errors(call, exception, message):
    with pytest.raises(exception) as info:
        call()
    assert type(info.value) is exception
    assert str(info.value) == message


def test_nothing_is_done_before_every_argument_converted(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ombrel.dev.json").write_text('{"debug": true}')
    monkeypatch.delenv("OMBREL_ENV", raising=False)
    settings = Settings()
    with pytest.raises(TypeError):
        settings.load_json(None, "prod", "conf")  # env would be stored at once
    with pytest.raises(TypeError):
        settings.ensure_loaded("conf")
    assert repr(settings) == '<Settings env="dev" keys=[]>'  # repr loads nothing


def test_arguments_by_keyword():
    assert http_error_to_response(headers=None, detail="x", status=400) == {"body": "x", "status": 400}
    assert api.response(status=201, body=None) == {"body": None, "status": 201}
    assert OmbrelBaseApi(request={"path": "/p"}).path == "/p"
