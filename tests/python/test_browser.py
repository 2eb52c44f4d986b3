"""The form script and the table pager in a real browser (headless Chromium
through chromedriver), against a served app.

Set OMBREL_SCREENSHOTS to a directory to save screenshots of the pages."""

import json
import os
import pathlib
import shutil
import urllib.request

import pytest

from polling import eventually
from sanitizers import unsanitized_environment
from serving.server import free_port, start_server

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed (requirements-dev.txt)")
if not (os.path.exists(CHROMEDRIVER) and os.path.exists(CHROMIUM)):
    pytest.skip("no browser: Debian's chromium and chromium-driver are not installed", allow_module_level=True)

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

TESTS_DIR = str(pathlib.Path(__file__).parent)
SCREENSHOTS = os.environ.get("OMBREL_SCREENSHOTS")


@pytest.fixture(scope="module")
def server():
    app = start_server(
        f"import sys\nsys.path.insert(0, {TESTS_DIR!r})\nfrom templating.browser_app import app\n",
        env={"DEAD_URL": f"http://127.0.0.1:{free_port()}/nowhere"},
        quiet=True,
    )
    yield f"http://127.0.0.1:{app.port}"
    app.stop()


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1280,900"):
        options.add_argument(flag)
    # The browser and its driver are not ours: no sanitizer preload for them.
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=unsanitized_environment()), options=options)
    yield driver
    driver.quit()


def wait_for(browser, condition, timeout=10):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(lambda _: condition())


def text_of(browser, css):
    return browser.find_element(By.CSS_SELECTOR, css).text


def submit(browser, form_id):
    browser.execute_script("window.ombrelEvents = [];")
    browser.find_element(By.CSS_SELECTOR, f"#{form_id} button[type=submit]").click()


def status(browser):
    element = browser.find_element(By.ID, "ombrel-form-status")
    return element.text, sorted(element.get_attribute("class").split())


def test_form_failure_then_success(server, browser):
    browser.get(server + "/form")
    phone = browser.find_element(By.NAME, "phone")
    phone.send_keys("  12ab ")
    browser.find_element(By.NAME, "password").send_keys("secret")
    submit(browser, "profile")
    wait_for(browser, lambda: status(browser)[0])
    # ok false, no message: the error lands in the field's span, the status
    # says "Validation failed", "fields" are applied but never to a password.
    assert status(browser) == ("Validation failed", ["ombrel-form-fail"])
    assert text_of(browser, ".ombrel-field-error[data-field=phone]") == "Use digits only"
    assert phone.get_attribute("value") == "12ab"
    assert browser.find_element(By.NAME, "password").get_attribute("value") == "secret"
    assert browser.current_url == server + "/form"  # no navigation happened
    events = browser.execute_script("return window.ombrelEvents;")
    assert [(e["form"], e["name"], e["detail"]["ok"]) for e in events] == [("profile", "ombrel:form-fail", False)]
    if SCREENSHOTS:
        browser.save_screenshot(os.path.join(SCREENSHOTS, "form.png"))

    phone.clear()
    phone.send_keys("5551234")
    submit(browser, "profile")
    wait_for(browser, lambda: status(browser)[0].startswith("Saved"))
    # The earlier error is cleared, the status swaps its class.
    assert status(browser) == ("Saved ada lovelace", ["ombrel-form-ok"])
    assert text_of(browser, ".ombrel-field-error[data-field=phone]") == ""
    assert browser.find_element(By.NAME, "name").get_attribute("value") == "Ada Lovelace"
    events = browser.execute_script("return window.ombrelEvents;")
    assert [(e["name"], e["detail"]["message"]) for e in events] == [("ombrel:form-ok", "Saved ada lovelace")]


def test_kit_form_components_show_a_field_error_in_place(server, browser):
    browser.get(server + "/kit-form")  # form.js comes from the asset mount
    browser.find_element(By.NAME, "title").send_keys("Manual")
    url = browser.find_element(By.NAME, "url")
    url.send_keys("ftp://old")
    browser.find_element(By.CSS_SELECTOR, "form[data-ombrel-form] button[type=submit]").click()
    wait_for(browser, lambda: status(browser)[0])
    assert status(browser) == ("Validation failed", ["ombrel-form-fail", "ombrel-form-status"])
    error = browser.find_element(By.CSS_SELECTOR, ".ombrel-field-error[data-field=url]")
    assert error.text == "Use an http(s) URL" and error.is_displayed()
    # The slot sits inside the URL field, under its control.
    assert error.find_element(By.XPATH, "..").find_element(By.NAME, "url") == url
    if SCREENSHOTS:
        browser.save_screenshot(os.path.join(SCREENSHOTS, "kit-form.png"))

    url.clear()
    url.send_keys("https://example.com/manual")
    browser.find_element(By.CSS_SELECTOR, "form[data-ombrel-form] button[type=submit]").click()
    wait_for(browser, lambda: status(browser)[0].startswith("Saved"))
    assert status(browser) == ("Saved Manual (doc, on)", ["ombrel-form-ok", "ombrel-form-status"])
    assert text_of(browser, ".ombrel-field-error[data-field=url]") == ""
    links = browser.find_elements(By.CSS_SELECTOR, ".ombrel-table a.ombrel-link")
    assert [(a.text, a.get_attribute("href")) for a in links] == [("example.com", "https://example.com/docs")]
    assert "trap" in text_of(browser, ".ombrel-table tbody")


@pytest.mark.parametrize("form_id", ["plain", "dead"])  # a body that is not JSON; nothing listening
def test_form_request_failures_show_request_failed_without_events(server, browser, form_id):
    browser.get(server + "/form")
    submit(browser, form_id)
    wait_for(browser, lambda: status(browser)[0])
    assert status(browser) == ("Request failed", ["ombrel-form-fail"])
    assert browser.execute_script("return window.ombrelEvents;") == []


def pager_state(wrap):
    rows = wrap.find_elements(By.CSS_SELECTOR, "tbody tr[data-ombrel-row]")
    shown = [row.find_element(By.TAG_NAME, "td").get_attribute("textContent") for row in rows if row.is_displayed()]
    prev = wrap.find_element(By.CSS_SELECTOR, "[data-ombrel-prev]")
    next_ = wrap.find_element(By.CSS_SELECTOR, "[data-ombrel-next]")
    status_text = wrap.find_element(By.CSS_SELECTOR, "[data-ombrel-status]").text
    return status_text, shown, prev.is_enabled(), next_.is_enabled()


def walk_the_pager(browser):
    """One pass over the entries table; False when the page reloaded itself
    (it refreshes every 5 seconds) during the pass. The refresh is stopped
    first (window.stop() cancels a pending meta refresh), so on a slow run
    only a reload that began before that can interrupt the pass."""
    browser.execute_script("window.ombrelMarker = true; window.stop();")
    wraps = browser.find_elements(By.CSS_SELECTOR, ".ombrel-table-wrap")
    entries, events = wraps[0], wraps[1]
    pager = entries.find_element(By.CSS_SELECTOR, "nav.ombrel-table-pager")
    keys = [f"user:{i}" for i in range(25)]
    seen = [pager.is_displayed(), pager_state(entries)]
    entries.find_element(By.CSS_SELECTOR, "[data-ombrel-next]").click()
    seen.append(pager_state(entries))
    entries.find_element(By.CSS_SELECTOR, "[data-ombrel-next]").click()
    seen.append(pager_state(entries))
    entries.find_element(By.CSS_SELECTOR, "[data-ombrel-next]").click()  # disabled: no effect
    seen.append(pager_state(entries))
    entries.find_element(By.CSS_SELECTOR, "[data-ombrel-prev]").click()
    seen.append(pager_state(entries))
    seen.append(events.find_element(By.CSS_SELECTOR, "nav.ombrel-table-pager").is_displayed())
    if not browser.execute_script("return window.ombrelMarker === true;"):
        return False
    assert seen == [
        True,
        ("Page 1 / 3 · 25 rows", keys[0:10], False, True),
        ("Page 2 / 3 · 25 rows", keys[10:20], True, True),
        ("Page 3 / 3 · 25 rows", keys[20:25], True, False),
        ("Page 3 / 3 · 25 rows", keys[20:25], True, False),
        ("Page 2 / 3 · 25 rows", keys[10:20], True, True),
        False,  # four events fit on one page: the pager stays hidden
    ]
    return True


def test_monitor_table_pager(server, browser):
    browser.get(server + "/monitor")
    wait_for(browser, lambda: text_of(browser, "[data-ombrel-status]"))
    if SCREENSHOTS:
        browser.set_window_size(1280, 1700)
        browser.save_screenshot(os.path.join(SCREENSHOTS, "monitor.png"))
        browser.set_window_size(1280, 900)
    for _ in range(3):
        try:
            if walk_the_pager(browser):
                return
        except StaleElementReferenceException:
            pass  # the page reloaded itself under the pass (slow sanitized runs)
        browser.get(server + "/monitor")
    pytest.fail("the page reloaded itself during every pass")


# The example application (examples/app.py): its monitor page with data in
# the cache, its docs page and its form page.


@pytest.fixture(scope="module")
def example():
    from serving.example import get, start_example

    app = start_example()
    base = f"http://127.0.0.1:{app.port}"
    for user_id in ("1", "2", "3"):
        assert get(app, f"/cached/users/{user_id}")[0] == 200
    report = app_request(base, "POST", "/reports", b"four words of text")
    task = json.loads(report)["task"]
    assert eventually(lambda: json.loads(app_request(base, "GET", f"/tasks/{task}"))["report"] is not None)
    yield base
    app.stop()


def app_request(base, method, path, body=None):
    with urllib.request.urlopen(urllib.request.Request(base + path, data=body, method=method), timeout=10) as response:
        return response.read()


def test_example_monitor_page_shows_the_cache(example, browser):
    browser.get(example + "/__ombrel/monitor")
    wait_for(browser, lambda: browser.find_elements(By.CSS_SELECTOR, ".ombrel-table"))
    badges = [b.text for b in browser.find_elements(By.CSS_SELECTOR, ".ombrel-monitor__meta .ombrel-badge")]
    assert badges == ["memory", "4 keys", "4 events", "0/1 tasks"]
    entries = browser.find_elements(By.CSS_SELECTOR, ".ombrel-table")[0]
    rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")] for tr in entries.find_elements(By.CSS_SELECTOR, "tbody tr")]
    assert [row[0] for row in rows] == ["report:last", "user:1", "user:2", "user:3"]
    assert rows[1][1] == '{"id":1,"name":"Ada Lovelace"}'
    assert browser.find_element(By.LINK_TEXT, "JSON snapshot").get_attribute("href") == example + "/__ombrel/monitor/json"
    if SCREENSHOTS:
        browser.set_window_size(1280, 1300)
        browser.save_screenshot(os.path.join(SCREENSHOTS, "monitor-cache.png"))
        browser.set_window_size(1280, 900)


def test_example_docs_page_lists_every_operation_and_tries_one(example, browser):
    spec = json.loads(app_request(example, "GET", "/openapi.json"))
    expected = sorted(f"{method.upper()} {path}" for path, item in spec["paths"].items() for method in item)
    browser.get(example + "/docs")
    sections = browser.find_elements(By.CSS_SELECTOR, "[data-ombrel-operation]")
    assert sorted(s.get_attribute("data-ombrel-operation") for s in sections) == expected
    assert browser.find_elements(By.CSS_SELECTOR, "script[src], link[href]") == []  # works offline
    if SCREENSHOTS:
        browser.set_window_size(1280, 1600)
        browser.save_screenshot(os.path.join(SCREENSHOTS, "docs.png"))
        browser.set_window_size(1280, 900)

    show = browser.find_element(By.CSS_SELECTOR, '[data-ombrel-operation="GET /v1/api/people/{person_id}"]')
    show.find_element(By.NAME, "person_id").send_keys("2")
    show.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    answer = show.find_element(By.CSS_SELECTOR, "[data-ombrel-answer]")
    wait_for(browser, lambda: answer.text.startswith("HTTP "))
    head, body = answer.text.split("\n\n", 1)
    assert head.splitlines()[0].startswith("HTTP 200")
    assert "content-type: application/json" in head.splitlines()
    assert json.loads(body) == {"age": 41, "id": 2, "name": "Alan Turing"}

    create = browser.find_element(By.CSS_SELECTOR, '[data-ombrel-operation="POST /v1/api/people"]')
    body_field = create.find_element(By.NAME, "body")
    body_field.clear()
    body_field.send_keys('{"name": "Edsger Dijkstra", "age": 72}')
    create.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    answer = create.find_element(By.CSS_SELECTOR, "[data-ombrel-answer]")
    wait_for(browser, lambda: answer.text.startswith("HTTP "))
    assert json.loads(answer.text.split("\n\n", 1)[1])["created"]["name"] == "Edsger Dijkstra"


def test_example_form_page_posts_urlencoded_fields(example, browser):
    browser.get(example + "/form")
    name = browser.find_element(By.NAME, "name")
    age = browser.find_element(By.NAME, "age")
    name.send_keys("Barbara Liskov")
    age.send_keys("eighty")
    browser.find_element(By.CSS_SELECTOR, "#person button[type=submit]").click()
    wait_for(browser, lambda: status(browser)[0])
    assert status(browser) == ("Validation failed", ["ombrel-form-fail"])
    assert text_of(browser, ".ombrel-field-error[data-field=age]") == "Use a whole number from 0 to 200"
    assert text_of(browser, ".ombrel-field-error[data-field=name]") == ""

    age.clear()
    age.send_keys("84")
    browser.find_element(By.CSS_SELECTOR, "#person button[type=submit]").click()
    wait_for(browser, lambda: status(browser)[0].startswith("Added"))
    added = status(browser)[0]
    assert added.startswith("Added Barbara Liskov as person ")
    person = json.loads(app_request(example, "GET", "/v1/api/people/" + added.rsplit(" ", 1)[1]))
    assert person["name"] == "Barbara Liskov" and person["age"] == 84


def test_example_form_page_uploads_a_photo_through_the_form_script(example, browser, tmp_path):
    photo = tmp_path / "tiny.png"
    photo.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40)
    browser.get(example + "/form")
    browser.find_element(By.NAME, "name").send_keys("Grace Hopper")
    browser.find_element(By.NAME, "age").send_keys("85")
    browser.find_element(By.NAME, "photo").send_keys(str(photo))
    browser.find_element(By.CSS_SELECTOR, "#person button[type=submit]").click()
    wait_for(browser, lambda: status(browser)[0].startswith("Added"))
    assert status(browser)[0].endswith(f"with the photo tiny.png ({photo.stat().st_size} bytes)")
    assert browser.current_url == example + "/form"  # posted by the script, no navigation


def test_an_event_source_page_sees_the_events_in_order(example, browser):
    # The page's stylesheet and script come from the example's static mount.
    browser.get(example + "/clock")
    assert browser.find_element(By.TAG_NAME, "h1").value_of_css_property("color") == "rgba(32, 96, 160, 1)"
    wait_for(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "#log li")) >= 3, timeout=15)
    ticks = [item.text for item in browser.find_elements(By.CSS_SELECTOR, "#log li")][:3]
    assert ticks == ["tick 1", "tick 2", "tick 3"]
    assert text_of(browser, "#time").count(":") == 2


@pytest.mark.unsanitized("a browser and its driver")
def test_two_chat_tabs_see_each_others_messages(example, browser):
    browser.get(example + "/chat")
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.get(example + "/chat")
    second = browser.current_window_handle
    for tab in (first, second):
        browser.switch_to.window(tab)
        wait_for(browser, lambda: text_of(browser, "#state") == "connected")
    browser.switch_to.window(first)
    browser.find_element(By.NAME, "text").send_keys("hello from the first tab\n")
    browser.switch_to.window(second)
    wait_for(browser, lambda: browser.find_elements(By.CSS_SELECTOR, "#messages li"))
    said = browser.find_elements(By.CSS_SELECTOR, "#messages li")[0].text
    assert said.endswith(": hello from the first tab")
    browser.find_element(By.NAME, "text").send_keys("and back\n")
    browser.switch_to.window(first)
    wait_for(browser, lambda: len(browser.find_elements(By.CSS_SELECTOR, "#messages li")) == 2)
    assert [item.text.split(": ", 1)[1] for item in browser.find_elements(By.CSS_SELECTOR, "#messages li")] == [
        "hello from the first tab",
        "and back",
    ]
    browser.switch_to.window(second)
    browser.close()  # the other tests use the first tab
    browser.switch_to.window(first)
