"""The module's layout: members in order, classes, submodules, initialisation."""

import importlib
import inspect
import subprocess
import sys
import textwrap

import pytest

import ombrel_framework
from ombrel_framework import _ombrel

# The members this build has, in the order they are created.
MEMBER_ORDER = [
    "App",
    "Settings",
    "OmbrelBaseApi",
    "api_resource_name",
    "resolve_route_path",
    "coerce_param",
    "render_template",
    "prefers_json",
    "register_route",
    "clear_routes",
    "http_error_to_response",
    "openapi_spec",
    "route_versions",
    "has_unversioned_routes",
    "PaginationParams",
    "parse_pagination",
    "paginated_body",
    *(f"cache_{name}" for name in (
        "configure", "configure_driver", "set", "get", "delete", "exists", "get_or_set", "delete_or_set",
        "exists_or_set", "driver", "clear", "reset", "snapshot", "panel_context",
    )),
    *(f"task_{name}" for name in ("spawn", "spawn_after", "cancel", "status", "snapshot", "reset")),
    "HTTP_METHODS",
    "status",
    "header",
    "fingerprint_headers",
    "settings",
    "WebSocketConnection",
]


def test_members_are_created_in_order():
    # The public members; private helpers of the companion package come and go.
    members = [name for name in vars(_ombrel) if not name.startswith("_")]
    assert members == MEMBER_ORDER


@pytest.mark.parametrize(
    "function, signature",
    [
        (_ombrel.http_error_to_response, "(status, detail, headers)"),
        (_ombrel.fingerprint_headers, "()"),
        (_ombrel.cache_configure_driver, '(driver="memory", max_capacity=None, default_ttl=None)'),
        (_ombrel.cache_get_or_set, "(key, default, ttl=None)"),
        (_ombrel.task_spawn_after, "(delay_ms, callback)"),
        (_ombrel.Settings, "()"),
        (_ombrel.Settings.get, "($self, key, default=None, *, defualt=None)"),
        (_ombrel.Settings.merge, "($self, values)"),
        (_ombrel.Settings.configure, "($self, **kwargs)"),
        (_ombrel.Settings.clear, "($self)"),
        (_ombrel.Settings.load_json, "($self, path=None, env=None, extra_roots=None)"),
        (_ombrel.Settings.ensure_loaded, "($self, extra_roots=None)"),
        (_ombrel.OmbrelBaseApi, "(request)"),
        (_ombrel.OmbrelBaseApi.response, "($self, body=None, status=200, headers=None)"),
        (_ombrel.coerce_param, '(raw, kind="auto")'),
        (_ombrel.register_route, "(template, api_cls, tags=..., desc=None, title=None, version=None, "
                                 "deprecated=False, middleware=..., requires_permissions=False)"),
        (_ombrel.openapi_spec, "(version=None)"),
        (_ombrel.App.mount_routes, "($self)"),
    ],
)
def test_text_signatures(function, signature):
    assert function.__text_signature__ == signature
    inspect.signature(function)  # readable by inspect


def test_functions_are_named_as_their_attributes():
    for name in ("http_error_to_response", "fingerprint_headers"):
        function = getattr(_ombrel, name)
        assert function.__name__ == name
        assert function.__module__ == "ombrel_framework._ombrel"


def test_class_names_and_modules():
    assert _ombrel.Settings.__module__ == "builtins"
    assert repr(_ombrel.Settings) == "<class 'Settings'>"
    assert _ombrel.OmbrelBaseApi.__module__ == "ombrel_framework._ombrel"
    assert _ombrel.OmbrelBaseApi.__qualname__ == "OmbrelBaseApi"


@pytest.mark.parametrize("name", ["App", "Settings", "OmbrelBaseApi"])
def test_classes_are_closed(name):
    cls = getattr(_ombrel, name)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError, match="immutable type"):
        cls.extra = 1


def test_objects_have_no_settable_attributes():
    with pytest.raises(AttributeError):
        _ombrel.settings.env = "prod"
    with pytest.raises(AttributeError):
        _ombrel.settings.anything = 1
    api = _ombrel.OmbrelBaseApi({})
    with pytest.raises(AttributeError):
        api.request = {}


def test_http_methods_is_a_new_list_in_registry_order():
    assert _ombrel.HTTP_METHODS == ["get", "post", "put", "patch", "delete", "head", "options"]


def test_settings_attribute():
    assert type(_ombrel.settings) is _ombrel.Settings


def test_fingerprint_headers_live_in_the_parent_module():
    assert _ombrel.fingerprint_headers() == {
        "X-Framework": "Ombrel",
        "X-Ombrel-Version": ombrel_framework.__version__,
        "X-Powered-By": "Ombrel Framework",
    }
    assert list(_ombrel.fingerprint_headers()) == ["X-Framework", "X-Ombrel-Version", "X-Powered-By"]
    assert "fingerprint_headers" not in _ombrel.header.__all__
    assert not hasattr(_ombrel.header, "fingerprint_headers")


@pytest.mark.parametrize("name", ["status", "header"])
def test_submodules_are_importable_by_dotted_name(name):
    submodule = getattr(_ombrel, name)
    assert submodule.__name__ == name
    assert sys.modules[f"ombrel_framework._ombrel.{name}"] is submodule
    assert importlib.import_module(f"ombrel_framework._ombrel.{name}") is submodule
    namespace = {}
    exec(f"from ombrel_framework._ombrel.{name} import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(submodule.__all__)


def test_second_initialisation_returns_the_first_module():
    name = "ombrel_framework._ombrel"
    first = sys.modules.pop(name)
    try:
        again = importlib.import_module(name)
        assert again is first
        assert again.settings is first.settings
    finally:
        sys.modules[name] = first


def _run(code):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_initialisation_imports_nothing_but_sys():
    # The extension is loaded on its own, without the package's __init__.
    out = _run(
        """
        import importlib.machinery, importlib.util, os, sys
        package = importlib.util.find_spec("ombrel_framework").submodule_search_locations[0]
        path = next(os.path.join(package, f) for f in os.listdir(package) if f.startswith("_ombrel.") and f.endswith(".so"))
        loader = importlib.machinery.ExtensionFileLoader("ombrel_framework._ombrel", path)
        spec = importlib.util.spec_from_loader("ombrel_framework._ombrel", loader)
        before = set(sys.modules)
        module = importlib.util.module_from_spec(spec)
        # The import machinery itself records the module under its name.
        print(sorted(set(sys.modules) - before - {"ombrel_framework._ombrel"}))
        """
    )
    assert out == "['ombrel_framework._ombrel.header', 'ombrel_framework._ombrel.status']"


def test_a_second_interpreter_is_refused(tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    report = tmp_path / "report.txt"
    code = textwrap.dedent(
        f"""
        try:
            import ombrel_framework._ombrel
            outcome = "imported"
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        with open({str(report)!r}, "w") as f:
            f.write(outcome)
        """
    )
    assert _testcapi.run_in_subinterp(code) == 0
    assert report.read_text() == (
        "ImportError: ombrel_framework._ombrel is already loaded in another interpreter of this process"
    )
    # The first interpreter's module is untouched.
    assert _ombrel.fingerprint_headers()["X-Framework"] == "Ombrel"


def test_package_exports():
    from ombrel_framework.http import HTTPException

    assert ombrel_framework.HTTPException is HTTPException
    for name in ombrel_framework.__all__:
        assert hasattr(ombrel_framework, name), name
    assert ombrel_framework.settings is _ombrel.settings
