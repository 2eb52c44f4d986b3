"""The process-wide cache from Python: values, TTLs, compound operations,
configuration, the snapshot and the monitor's panel context. The tests that
take `driver` run against the in-memory cache and against a real Redis."""

import math

import pytest

from ombrel_framework import _ombrel
from ombrel_framework._ombrel import Settings
from polling import eventually
from redis_server import RedisServer


def ops():
    return [(e["op"], e["key"]) for e in _ombrel.cache_snapshot()["events"]]


@pytest.fixture(scope="module")
def redis(tmp_path_factory):
    server = RedisServer(tmp_path_factory.mktemp("redis")).start()
    yield server
    server.stop()


def use_redis(server, **cache_settings):
    settings = Settings()
    # Generous: a sanitized build answers far slower than the default 200 ms.
    settings.merge({"cache": {"driver": "redis", "connection_string": server.url, "timeout_ms": 5000, **cache_settings}})
    _ombrel.cache_configure(settings)


@pytest.fixture(params=["memory", "redis"])
def driver(request):
    return request.param


@pytest.fixture(autouse=True)
def fresh_cache(request):
    _ombrel.cache_reset()
    _ombrel.task_reset()
    if getattr(request.node, "callspec", None) and request.node.callspec.params.get("driver") == "redis":
        server = request.getfixturevalue("redis")
        server.command("FLUSHALL")
        use_redis(server)
    yield
    _ombrel.cache_reset()
    _ombrel.cache_configure(Settings())  # the monitor configuration back to its defaults


def test_values_round_trip_as_fresh_objects(driver):
    value = {"list": [1, 2.5, "x", None, True], "nested": {"b": 1, "a": 2}}
    _ombrel.cache_set("k", value)
    got = _ombrel.cache_get("k")
    assert got == value and got is not value
    _ombrel.cache_set("none", None)
    assert _ombrel.cache_get("none") is None
    assert _ombrel.cache_exists("none") is True
    assert _ombrel.cache_get("missing") is None and _ombrel.cache_exists("missing") is False
    assert _ombrel.cache_delete("k") is True and _ombrel.cache_delete("k") is False


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: _ombrel.cache_get(1), TypeError, "argument 'key': must be str, not int"),
        (lambda: _ombrel.cache_set("k", 1, "5"), TypeError, "argument 'ttl': must be int or float or None, not str"),
        (lambda: _ombrel.cache_set("k", {1: 2}), TypeError, ""),
        (lambda: _ombrel.cache_set("k", 2**70), OverflowError, ""),
        (lambda: _ombrel.cache_set("k", 1, -1), ValueError, "ttl must be >= 0"),
        (lambda: _ombrel.cache_set("k", 1, -0.5), ValueError, "ttl must be >= 0"),
        (lambda: _ombrel.cache_set("k", 1, math.nan), ValueError, "ttl must be a number, not NaN"),
        (lambda: _ombrel.cache_set("k", 1, math.inf), ValueError, "ttl is too large"),
        (lambda: _ombrel.cache_set("k", 1, 1e300), ValueError, "ttl is too large"),
        (lambda: _ombrel.cache_set("k", 1, 10**400), ValueError, "ttl is too large"),
        (lambda: _ombrel.cache_delete_or_set("k", 1, -1), ValueError, "ttl must be >= 0"),
        (lambda: _ombrel.cache_exists_or_set("k", 1, math.nan), ValueError, "NaN"),
        (lambda: _ombrel.cache_get_or_set("k", 1, -1), ValueError, "ttl must be >= 0"),
        (lambda: _ombrel.cache_configure(5), TypeError, "argument 'settings': must be Settings, not int"),
    ],
)
def test_bad_arguments_store_nothing(call, error, text, driver):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)
    assert _ombrel.cache_exists("k") is False
    assert ops() == []


def test_ttls_expire_lazily(driver):
    _ombrel.cache_set("zero", 1, 0)
    assert _ombrel.cache_get("zero") is None
    _ombrel.cache_set("half", 1, 0.05)
    _ombrel.cache_set("forever", 1)
    assert _ombrel.cache_exists("half")
    assert eventually(lambda: not _ombrel.cache_exists("half"))
    assert _ombrel.cache_exists("forever")
    _ombrel.cache_set("int", 1, 3600)
    assert _ombrel.cache_snapshot()["entries"][1]["ttl_remaining_secs"] in (3599, 3600)


def test_a_default_ttl_applies_to_writes_without_one():
    _ombrel.cache_configure_driver(default_ttl=0.05)
    _ombrel.cache_set("a", 1)
    _ombrel.cache_set("b", 1, 3600)
    assert eventually(lambda: not _ombrel.cache_exists("a"))
    assert _ombrel.cache_exists("b")


def test_redis_expires_by_the_default_ttl_in_milliseconds(redis):
    redis.command("FLUSHALL")
    use_redis(redis, default_ttl=300)
    _ombrel.cache_set("a", 1)
    _ombrel.cache_set("b", 1, 3600)
    _ombrel.cache_set("c", 1, 0.0004)  # rounds to 0 ms: stores nothing
    assert 290_000 < int(redis.command("PTTL", "ombrel:a")[1:]) <= 300_000
    assert _ombrel.cache_snapshot()["entries"][1]["ttl_remaining_secs"] in (3599, 3600)
    assert _ombrel.cache_exists("c") is False and ops()[0] == ("set", "c")


def test_get_or_set(driver):
    calls = []

    def make():
        calls.append(1)
        return [1, 2]

    assert _ombrel.cache_get_or_set("k", make) == [1, 2]
    assert _ombrel.cache_get_or_set("k", make, -1) == [1, 2]  # stored: the TTL is not looked at
    assert len(calls) == 1
    default = [3]
    got = _ombrel.cache_get_or_set("plain", default)
    assert got == default and got is not default

    def fail():
        raise LookupError("no source")

    with pytest.raises(LookupError, match="no source"):
        _ombrel.cache_get_or_set("failing", fail)
    assert _ombrel.cache_exists("failing") is False
    _ombrel.cache_set("expired", "old", 0)
    assert _ombrel.cache_get_or_set("expired", make) == [1, 2] and len(calls) == 2
    assert ops() == [("set", "expired"), ("set", "expired"), ("set", "plain"), ("set", "k")]


@pytest.mark.parametrize("ttl", [20e-6, 1e-6])
def test_get_or_set_never_answers_none_for_an_entry_expiring_meanwhile(ttl):
    # Each call finds the entry about to expire: the read that decides must
    # also be the one that answers, or an entry expiring between the two
    # answers None without the factory being called.
    nones = sum(_ombrel.cache_get_or_set("short", lambda: 1, ttl) is None for _ in range(20_000))
    assert nones == 0


def test_get_or_set_answers_what_a_writer_stored_while_the_factory_ran(driver):
    def factory():
        _ombrel.cache_set("k", "first")
        return "second"

    assert _ombrel.cache_get_or_set("k", factory) == "first"
    assert _ombrel.cache_get("k") == "first"
    assert ops() == [("set", "k")]


def test_delete_or_set_and_exists_or_set(driver):
    assert _ombrel.cache_delete_or_set("d", {"v": 1}) == {"v": 1}
    assert ops() == [("set", "d")]
    assert _ombrel.cache_delete_or_set("d", 2) == 2
    assert ops()[:2] == [("set", "d"), ("delete", "d")]
    assert _ombrel.cache_exists_or_set("e", 1) is False
    assert _ombrel.cache_exists_or_set("e", 2) is True
    assert _ombrel.cache_get("e") == 1


def test_configure_driver():
    _ombrel.cache_set("kept", 1)
    with pytest.raises(RuntimeError) as raised:
        _ombrel.cache_configure_driver(" Redis ")
    assert str(raised.value) == 'cache driver "redis" is not implemented yet; use "memory"'
    with pytest.raises(RuntimeError, match='^unknown cache driver ""; supported: memory \\(default\\)$'):
        _ombrel.cache_configure_driver("")
    with pytest.raises(OverflowError):
        _ombrel.cache_configure_driver(max_capacity=-1)
    with pytest.raises(ValueError, match="default_ttl must be >= 0"):
        _ombrel.cache_configure_driver(default_ttl=-1)
    assert _ombrel.cache_get("kept") == 1

    _ombrel.cache_configure_driver("IN-MEMORY", max_capacity=0)
    assert _ombrel.cache_driver() == "memory"
    _ombrel.cache_set("a", 1)
    _ombrel.cache_set("b", 2)
    assert _ombrel.cache_snapshot()["entry_count"] == 1
    _ombrel.cache_reset()
    assert _ombrel.cache_driver() == "memory"


def test_configure_from_settings_sets_the_monitor_first():
    settings = Settings()
    settings.merge({"monitor": {"path": "admin/monitor/", "enabled": True}, "cache": {"driver": "disk"}})
    with pytest.raises(RuntimeError, match='unknown cache driver "disk"'):
        _ombrel.cache_configure(settings)
    assert _ombrel.cache_snapshot()["monitor"] == {"enabled": True, "path": "/admin/monitor"}

    settings = Settings()
    settings.merge({"cache": {"max_events": 2, "default_ttl": "300"}})
    _ombrel.cache_configure(settings)
    for key in "abc":
        _ombrel.cache_set(key, 1)
    snapshot = _ombrel.cache_snapshot()
    assert snapshot["monitor"] == {"enabled": False, "path": "/__ombrel/monitor"}
    assert [e["key"] for e in snapshot["events"]] == ["c", "b"]
    assert snapshot["entries"][0]["ttl_remaining_secs"] is None


def test_snapshot_and_panel_context(driver):
    _ombrel.cache_set("a", "text")
    _ombrel.cache_set("B", "x" * 200, 90)
    _ombrel.cache_clear()
    _ombrel.cache_set("a", "text")
    _ombrel.cache_set("B", "x" * 200, 90)
    task_id = _ombrel.task_spawn_after(60_000, lambda: None)
    snapshot = _ombrel.cache_snapshot()
    assert sorted(snapshot) == ["driver", "entries", "entry_count", "event_count", "events", "monitor", "tasks"]
    assert [e["key"] for e in snapshot["entries"]] == ["B", "a"]
    assert [(e["op"], e["key"]) for e in snapshot["events"]] == [
        ("set", "B"), ("set", "a"), ("clear", None), ("set", "B"), ("set", "a")
    ]
    assert snapshot["tasks"]["tasks"][0]["id"] == task_id

    context = _ombrel.cache_panel_context()
    assert context["entry_rows"][1] == ["a", '"text"', "∞"]
    assert context["entry_rows"][0][1] == '"' + "x" * 156 + "..."
    assert context["entry_rows"][0][2] in ("89", "90")
    assert context["event_rows"][2][:2] == ["clear", "—"]
    assert context["task_rows"][0][:3] == [task_id, "pending", "60000"]
    assert (context["entry_badge"], context["event_badge"], context["task_badge"]) == ("2 keys", "5 events", "1/1 tasks")
    assert (context["path"], context["json_path"]) == ("/__ombrel/monitor", "/__ombrel/monitor/json")


def test_empty_panel_context(driver):
    context = _ombrel.cache_panel_context()
    assert (context["entry_badge"], context["event_badge"], context["task_badge"]) == ("0 keys", "0 events", "0/0 tasks")
    assert context["empty_entries"] and context["empty_events"] and context["empty_tasks"]
    assert context["title"] == "Ombrel Monitor" and context["driver_label"] == driver


def test_the_monitor_page_renders_from_the_panel_context(driver):
    _ombrel.cache_set("greeting", "hello <b>", 60)
    _ombrel.task_spawn_after(60_000, lambda: None)
    page = _ombrel.render_template("ombrel/monitor.html", _ombrel.cache_panel_context())
    assert "<td>greeting</td><td>&quot;hello &lt;b&gt;&quot;</td>" in page
    assert "1 keys" in page and "1/1 tasks" in page and "/__ombrel/monitor/json" in page
