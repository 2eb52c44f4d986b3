"""The Settings object: reads with implicit loading, merges, files, the repr."""

import json
import threading

import pytest

from ombrel_framework import _ombrel
from ombrel_framework._ombrel import Settings


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A fresh working directory with OMBREL_ENV unset."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("OMBREL_ENV", raising=False)
    return tmp_path


def write(path, value):
    path.write_text(value if isinstance(value, str) else json.dumps(value))


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, None),
        ({"default": 5}, 5),
        ({"default": 5, "defualt": 6}, 6),
        ({"default": 5, "defualt": None}, 5),
        ({"defualt": 6}, 6),
        ({"default": None}, None),
    ],
)
def test_get_fallbacks(workdir, kwargs, expected):
    assert Settings().get("missing", **kwargs) == expected


def test_get_positional_default(workdir):
    assert Settings().get("missing", 5) == 5


def test_missing_keys(workdir):
    s = Settings()
    with pytest.raises(KeyError) as info:
        s["no.such"]
    assert info.value.args == ("no.such",)
    assert "no.such" not in s


def test_merge_keeps_keys_as_written_and_normalised(workdir):
    s = Settings()
    s.merge({"Cache-Driver": "x", "cache": {"driver": "y"}, "a.b": 1})
    assert s.get("cache_driver") == "x"
    assert s["Cache-Driver"] == "x"
    assert "cache_driver" in s
    assert s.get("cache.driver") == "y"
    assert s.get("a.b") is None  # a dotted key is a path, never a key of its own
    assert s.config == {"Cache-Driver": "x", "a.b": 1, "cache": {"driver": "y"}, "cache_driver": "x"}
    assert list(s.config) == sorted(s.config)


def test_merge_accepts_dict_subclasses_and_raises_conversion_errors(workdir):
    s = Settings()
    s.merge(type("D", (dict,), {})(k="v"))
    assert s["k"] == "v"
    with pytest.raises(OverflowError):
        s.merge({"big": 2**63})
    with pytest.raises(TypeError, match="dict keys must be str, not int"):
        s.merge({"nested": {1: "a"}})
    assert "big" not in s and "nested" not in s


def test_values_come_back_as_python_values(workdir):
    s = Settings()
    value = {"n": None, "b": True, "i": -3, "f": 0.5, "s": "x", "l": [1, [2]], "o": {"z": 1, "a": 2}}
    s.merge({"v": value, "t": (1, 2), "nan": float("nan")})
    assert s["v"] == value
    assert list(s["v"]["o"]) == ["a", "z"]
    assert s["t"] == "(1, 2)"
    assert s["nan"] is None


def test_configure(workdir):
    write(workdir / "ombrel.dev.json", {"debug": True})
    s = Settings()
    s.configure()  # nothing given: the store stays unloaded
    assert s.debug is True
    s2 = Settings()
    s2.configure(debug=False, port=8080)  # marks the store loaded: the file is never read
    assert s2.debug is False
    assert s2.port == 8080


def test_reading_members_load_the_settings_file_once(workdir):
    write(workdir / "ombrel.dev.json", {"host": "0.0.0.0", "port": 70000, "reload": {"enabled": True}, "x": 1})
    s = Settings()
    assert repr(s) == '<Settings env="dev" keys=[]>'  # repr loads nothing
    assert (s.host, s.port, s.debug, s.reload) == ("0.0.0.0", 4464, False, True)
    write(workdir / "ombrel.dev.json", {"x": 2})
    assert s["x"] == 1  # loaded already
    s.clear()
    assert s["x"] == 2  # clear makes the next read search again


def test_defaults_without_a_file(workdir):
    s = Settings()
    assert (s.env, s.host, s.port, s.debug, s.reload, s.config) == ("dev", "127.0.0.1", 3000, False, False, {})


def test_a_broken_file_is_ignored_by_readers_and_reported_by_load_json(workdir):
    write(workdir / "ombrel.dev.json", "{not json")
    s = Settings()
    assert s.debug is False
    assert s.get("x", 1) == 1
    with pytest.raises(RuntimeError) as info:
        s.load_json()
    assert str(info.value).startswith(f"invalid settings json {workdir / 'ombrel.dev.json'}: ")
    with pytest.raises(RuntimeError, match="^invalid settings json "):
        s.ensure_loaded()
    write(workdir / "ombrel.dev.json", {"debug": "yes"})
    assert s.debug is True  # the failed loads left it unloaded


def test_load_json_errors(workdir):
    s = Settings()
    missing = str(workdir / "nope.json")
    with pytest.raises(RuntimeError) as info:
        s.load_json(missing)
    assert str(info.value) == f"settings json not found: {missing}"
    write(workdir / "list.json", "[1]")
    with pytest.raises(RuntimeError) as info:
        s.load_json("list.json")
    assert str(info.value) == "settings json must be an object: list.json"


def test_load_json_with_env_and_extra_roots(workdir):
    (workdir / "conf").mkdir()
    write(workdir / "conf" / "ombrel.prod.json", {"config": {"where": "conf"}, "env": "production"})
    s = Settings()
    s.load_json(env="prod", extra_roots=["conf"])
    assert s.env == "production"
    assert s["where"] == "conf"
    s2 = Settings()
    s2.load_json(env="prod", extra_roots=("conf",))
    assert s2["where"] == "conf"


def test_ensure_loaded_reads_nothing_once_loaded(workdir):
    (workdir / "conf").mkdir()
    write(workdir / "conf" / "ombrel.dev.json", {"where": "conf"})
    s = Settings()
    s.merge({"a": 1})
    s.ensure_loaded(["conf"])
    assert "where" not in s
    s.clear()
    s.ensure_loaded(["conf"])
    assert s["where"] == "conf"


def test_ombrel_env_picks_the_file(workdir, monkeypatch):
    write(workdir / "ombrel.dev.json", {"which": "dev"})
    write(workdir / "ombrel.prod.json", {"which": "prod"})
    monkeypatch.setenv("OMBREL_ENV", "prod")
    s = Settings()
    assert repr(s) == '<Settings env="prod" keys=[]>'
    assert s["which"] == "prod"


def test_environment_references(workdir, monkeypatch):
    monkeypatch.setenv("OMBREL_TEST_HOME", "/home/x")
    monkeypatch.delenv("OMBREL_TEST_UNSET", raising=False)
    s = Settings()
    s.merge({"home": "OMBREL_TEST_HOME", "other": "OMBREL_TEST_UNSET", "list": ["OMBREL_TEST_HOME", "X2"]})
    assert s["home"] == "/home/x"
    assert s["other"] == "OMBREL_TEST_UNSET"
    assert s["list"] == ["/home/x", "X2"]
    assert s.config["home"] == "OMBREL_TEST_HOME"  # stored as written
    monkeypatch.setenv("OMBREL_TEST_HOME", "/elsewhere")
    assert s["home"] == "/elsewhere"  # resolved at every read


def test_unsigned_values_above_the_signed_range_read_exactly(workdir):
    write(workdir / "ombrel.dev.json", '{"big": 18446744073709551615, "neg": -9223372036854775808}')
    s = Settings()
    assert s["big"] == 2**64 - 1
    assert s["neg"] == -(2**63)


def test_repr_quotes_and_escapes(workdir, monkeypatch):
    monkeypatch.setenv("OMBREL_ENV", 'a"b')
    s = Settings()
    s.merge({'q"k': 1, "b\\k": 2, "n\nk": 3, "Cache-Driver": 4})
    assert repr(s) == r'<Settings env="a\"b" keys=["b\\k", "cache_driver", "n\nk", "q\"k"]>'


def test_objects_are_independent(workdir):
    a, b = Settings(), Settings()
    a.merge({"only_a": 1})
    assert "only_a" not in b
    assert "only_a" not in _ombrel.settings


def test_concurrent_use_from_threads(workdir):
    # Every thread merges, reads and clears the same object; nothing may
    # deadlock between the settings mutex and the interpreter lock.
    s = Settings()
    errors = []

    def work(n):
        try:
            for i in range(300):
                s.merge({f"k{n}": i, "shared": {"n": n}})
                s.get(f"k{n}")
                s.get("shared.n")
                s.config
                repr(s)
                if i % 50 == 0:
                    s.clear()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
