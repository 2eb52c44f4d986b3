"""The built-in UI kit: component markup, the base page, the stylesheet, the
monitor page and the form script, rendered through render_template."""

import itertools

import pytest

from ombrel_framework._ombrel import render_template
from templating.html_tree import parse
from templating.panel import panel_context

_roots = itertools.count()


@pytest.fixture
def render(tmp_path):
    """Renders one template text (named page.html) beside the built-ins."""

    def render(text: str, context: dict | None = None) -> str:
        root = tmp_path / f"root{next(_roots)}"
        root.mkdir()
        (root / "page.html").write_text(text)
        return render_template("page.html", context, str(root))

    return render


@pytest.mark.parametrize(
    "call, markup",
    [
        ('{{< ombrel.button label="Save" />}}', '<button type="button" class="ombrel-btn ombrel-btn--primary">Save</button>'),
        (
            '{{< ombrel.button label="Send" type="submit" variant="danger" />}}',
            '<button type="submit" class="ombrel-btn ombrel-btn--danger">Send</button>',
        ),
        (
            '{{< ombrel.button label="Go" href="/go?a=1&b=2" variant="secondary" />}}',
            '<a href="/go?a=1&amp;b=2" class="ombrel-btn ombrel-btn--secondary">Go</a>',
        ),
        ('{{< ombrel.link label="Docs" />}}', '<a href="#" class="ombrel-link ombrel-link--default">Docs</a>'),
        (
            '{{< ombrel.alert message={msg} variant="error" />}}',
            '<div class="ombrel-alert ombrel-alert--error" role="alert">&lt;b&gt;bad&lt;/b&gt;</div>',
        ),
        ('{{< ombrel.badge label="3 keys" />}}', '<span class="ombrel-badge ombrel-badge--default">3 keys</span>'),
        (
            '{{< ombrel.badge label="live" variant="success" dot={true} />}}',
            '<span class="ombrel-badge ombrel-badge--success ombrel-badge--with-dot">'
            '<span class="ombrel-badge__dot" aria-hidden="true"></span>live</span>',
        ),
        (
            '{% <ombrel.card title="Profile"> %}<p>{{ msg }}</p>{% </ombrel.card> %}',
            '<div class="ombrel-card"><div class="ombrel-card__title">Profile</div>'
            '<div class="ombrel-card__body"><p>&lt;b&gt;bad&lt;/b&gt;</p></div>\n</div>',
        ),
        (
            "{{< ombrel.card content={msg} />}}",
            '<div class="ombrel-card"><div class="ombrel-card__body"><b>bad</b></div>\n</div>',
        ),
    ],
)
def test_component_markup(render, call, markup):
    assert render(call, {"msg": "<b>bad</b>"}) == markup


def test_the_component_library_has_no_output_of_its_own():
    assert render_template("ombrel/macros.html") == ""


@pytest.mark.parametrize(
    "call, message",
    [
        ('{{< ombrel.button />}}', "component 'ombrel.button' needs the parameter 'label'"),
        ('{{< ombrel.badge label="x" dot="yes" />}}', "parameter 'dot' must be bool, not string"),
        ('{{< ombrel.table rows={5} />}}', "parameter 'rows' must be array, not number"),
        ('{{< ombrel.alert message="x" colour="red" />}}', "component 'ombrel.alert' has no parameter 'colour'"),
    ],
)
def test_component_calls_are_checked(render, call, message):
    with pytest.raises(RuntimeError, match="^template render failed: ") as raised:
        render(call)
    assert message in str(raised.value)


def _rows(n):
    return [[f"r{i}", str(i)] for i in range(n)]


def test_paginated_table(render):
    page = parse(render(
        '{{< ombrel.table headers={h} rows={rows} caption="People" page_size={10} />}}',
        {"h": ["Name", "N"], "rows": _rows(25)},
    ))
    wrap = page.find("div", "ombrel-table-wrap")
    assert wrap.attrs["data-page-size"] == "10"
    table = wrap.find("table", "ombrel-table")
    assert table.find("caption").text() == "People"
    assert [(th.attrs["scope"], th.text()) for th in table.find("thead").find_all("th")] == [("col", "Name"), ("col", "N")]
    rows = table.find("tbody").find_all("tr")
    assert len(rows) == 25 and all("data-ombrel-row" in tr.attrs for tr in rows)
    assert [td.text() for td in rows[24].find_all("td")] == ["r24", "24"]

    pager = wrap.find("nav", "ombrel-table-pager")
    assert pager.attrs["aria-label"] == "Table pagination" and "hidden" in pager.attrs
    prev, status, next_ = pager.elements
    for button, label, marker in ((prev, "Previous", "data-ombrel-prev"), (next_, "Next", "data-ombrel-next")):
        assert button.tag == "button" and button.attrs["type"] == "button" and button.text() == label
        assert button.classes == ["ombrel-btn", "ombrel-btn--secondary", "ombrel-table-pager__btn"]
        assert marker in button.attrs
    assert status.tag == "span" and "ombrel-table-pager__status" in status.classes and "data-ombrel-status" in status.attrs
    script = wrap.next_element()
    assert script.tag == "script" and "previousElementSibling" in script.text()


def test_plain_table_has_no_pager_no_head_and_takes_a_body(render):
    page = parse(render(
        "{% <ombrel.table rows={rows}> %}<tr class=\"custom\"><td>extra</td></tr>{% </ombrel.table> %}",
        {"rows": _rows(3)},
    ))
    wrap = page.find("div", "ombrel-table-wrap")
    assert "data-page-size" not in wrap.attrs
    assert not page.find_all("thead") and not page.find_all("caption")
    assert not page.find_all("nav") and not page.find_all("script")
    rows = page.find("tbody").find_all("tr")
    assert [("data-ombrel-row" in tr.attrs, tr.text()) for tr in rows] == [
        (False, "r00"), (False, "r11"), (False, "r22"), (False, "extra")
    ]


def test_base_page():
    page = render_template("ombrel/base.html", {"title": "Home"})
    assert page.startswith("<!DOCTYPE html>\n")
    tree = parse(page)
    html = tree.find("html")
    assert html.attrs["lang"] == "en"
    head = html.find("head")
    metas = head.find_all("meta")
    assert metas[0].attrs == {"charset": "utf-8"}
    assert metas[1].attrs == {"name": "viewport", "content": "width=device-width, initial-scale=1"}
    assert head.find("title").text() == "Home"
    style = head.find("style").text()
    assert "font-family: Inter," in style and "sans-serif;" in style and "background: #f8fafc" in style
    assert render_template("ombrel/components.css") in style
    assert html.find("body").children == []
    assert "<title>Ombrel</title>" in render_template("ombrel/base.html")


def test_stylesheet_and_script_are_not_escaped():
    css = render_template("ombrel/components.css")
    assert css.startswith("/* Ombrel built-in UI component styles (welcome-page look). */\n")
    for custom in ("--ombrel-primary: #0f172a", "--ombrel-accent: #6366f1", "--ombrel-bg: #f8fafc"):
        assert custom in css
    script = render_template("ombrel/form.js")
    assert 'document.addEventListener(\n    "submit"' in script and '"ombrel:form-ok"' in script and "&quot;" not in script


def test_monitor_page_with_data():
    context = panel_context(entries=12, events=2, tasks=1)
    page = render_template("ombrel/monitor.html", context)
    assert render_template("ombrel/cache_monitor.html", context) == page
    tree = parse(page)
    assert tree.find("title").text() == "Ombrel Monitor"
    assert tree.find("meta", None) and any(
        m.attrs.get("http-equiv") == "refresh" and m.attrs.get("content") == "5" for m in tree.find_all("meta")
    )
    monitor = tree.find("body").find("div", "ombrel-monitor")
    header = monitor.find("div", "ombrel-monitor__header")
    assert header.find("h1").text() == "Ombrel Monitor"
    badges = header.find("div", "ombrel-monitor__meta").find_all("span", "ombrel-badge")
    assert [(b.classes[1], b.text()) for b in badges] == [
        ("ombrel-badge--success", "memory"), ("ombrel-badge--default", "12 keys"),
        ("ombrel-badge--default", "2 events"), ("ombrel-badge--default", "0/1 tasks"),
    ]
    assert badges[0].find("span", "ombrel-badge__dot")
    cards = monitor.find_all("div", "ombrel-card")
    assert [c.find("div", "ombrel-card__title").text() for c in cards] == ["Live entries", "Recent activity", "Background tasks"]
    tables = [c.find("table") for c in cards]
    assert [t.find("caption").text() for t in tables] == ["Current cache keys", "Recent cache mutations", "Background tasks"]
    assert [c.find("div", "ombrel-table-wrap").attrs["data-page-size"] for c in cards] == ["10"] * 3
    first_row = [td.text() for td in tables[0].find("tbody").find("tr").find_all("td")]
    assert first_row == ["user:0", '{"name":"<user 0>"}', "60"]  # escaped in the markup, intact as text
    assert '{&quot;name&quot;:&quot;&lt;user 0&gt;&quot;}' in page
    assert len(tables[0].find_all("tr", None)) == 1 + 12
    assert not monitor.find_all("p", "ombrel-monitor__empty")
    assert len(monitor.find_all("div", "ombrel-monitor__section")) == 2
    links = monitor.find("div", "ombrel-monitor__actions").find_all("a")
    assert [(a.text(), a.attrs["href"], a.classes) for a in links] == [
        ("Refresh", "/__ombrel/monitor", ["ombrel-btn", "ombrel-btn--primary"]),
        ("JSON snapshot", "/__ombrel/monitor/json", ["ombrel-btn", "ombrel-btn--secondary"]),
    ]


def test_monitor_page_when_everything_is_empty():
    context = panel_context(entries=0, events=0, tasks=0)
    del context["title"]
    tree = parse(render_template("ombrel/monitor.html", context))
    assert tree.find("title").text() == "Ombrel Monitor"
    assert not tree.find_all("table")
    empty = [p.text() for p in tree.find_all("p", "ombrel-monitor__empty")]
    assert empty[:2] == ["No keys in the process-wide cache.", "No set / delete / clear events yet."]
    assert len(empty) == 3 and "background tasks" in empty[2]


@pytest.mark.parametrize(
    "call, markup",
    [
        (
            '{{< ombrel.input name="email" type="email" value={msg} required={true} />}}',
            '<input class="ombrel-input" id="ombrel-field-email" name="email" type="email" '
            'value="&lt;b&gt;bad&lt;/b&gt;" required>',
        ),
        (
            '{{< ombrel.textarea name="notes" value={msg} rows={2} placeholder="Say" />}}',
            '<textarea class="ombrel-input" id="ombrel-field-notes" name="notes" rows="2" placeholder="Say">'
            "&lt;b&gt;bad&lt;/b&gt;</textarea>",
        ),
        (
            '{{< ombrel.select name="kind" options={[["a", "Article"], ["v", "<Video>"]]} value="v" />}}',
            '<select class="ombrel-input" id="ombrel-field-kind" name="kind">\n<option value="a">Article</option>\n'
            '<option value="v" selected>&lt;Video&gt;</option>\n</select>',
        ),
        (
            '{{< ombrel.select name="n" options={["one", "two"]} value="one" />}}',
            '<select class="ombrel-input" id="ombrel-field-n" name="n">\n<option value="one" selected>one</option>\n'
            '<option value="two">two</option>\n</select>',
        ),
        (
            '{{< ombrel.checkbox name="public" label="Public" checked={true} />}}',
            '<label class="ombrel-checkbox"><input id="ombrel-field-public" name="public" type="checkbox" value="on"'
            " checked> Public</label>",
        ),
        (
            '{{< ombrel.field name="url" label="URL" error={msg} />}}',
            '<div class="ombrel-field">\n<label class="ombrel-label" for="ombrel-field-url">URL</label>\n'
            '<input class="ombrel-input" id="ombrel-field-url" name="url" type="text" value="">\n'
            '<span class="ombrel-field-error" data-field="url">&lt;b&gt;bad&lt;/b&gt;</span>\n</div>',
        ),
        (
            '{% <ombrel.field name="on"> %}{{< ombrel.checkbox name="on" label="On" />}}{% </ombrel.field> %}',
            '<div class="ombrel-field">\n<label class="ombrel-checkbox"><input id="ombrel-field-on" name="on" '
            'type="checkbox" value="on"> On</label>\n<span class="ombrel-field-error" data-field="on"></span>\n</div>',
        ),
        (
            '{% <ombrel.form action="/save"> %}x{% </ombrel.form> %}',
            '<form class="ombrel-form" data-ombrel-form method="post" action="/save">\n'
            '<p id="ombrel-form-status" class="ombrel-form-status" role="status"></p>\nx\n</form>',
        ),
    ],
    ids=["input", "textarea", "select-pairs", "select-values", "checkbox", "field", "field-with-body", "form"],
)
def test_form_component_markup(render, call, markup):
    assert render(call, {"msg": "<b>bad</b>"}) == markup


@pytest.mark.parametrize(
    "cell, markup",
    [
        ({"href": "https://example.com/a?b=1&c=2", "label": "<Ex>"},
         '<a class="ombrel-link" href="https://example.com/a?b=1&amp;c=2">&lt;Ex&gt;</a>'),
        ({"href": "/items/7", "label": "Seven"}, '<a class="ombrel-link" href="/items/7">Seven</a>'),
        ({"href": "HTTP://x.test", "label": 3}, '<a class="ombrel-link" href="HTTP://x.test">3</a>'),
        ({"href": "javascript:alert(1)", "label": "Evil"}, "Evil"),
        ({"href": " JaVa\tScRiPt:alert(1)", "label": "Evil"}, "Evil"),
        ({"href": "data:text/html,<b>x</b>", "label": "Data"}, "Data"),
        ({"href": 7, "label": "x"}, "{&quot;href&quot;:7,&quot;label&quot;:&quot;x&quot;}"),
        ("plain <text>", "plain &lt;text&gt;"),
        (5, "5"),
    ],
    ids=["absolute", "relative", "upper-case-scheme", "javascript", "hidden-javascript", "data", "href-not-text",
         "text", "number"],
)
def test_table_link_cells_allow_only_http_and_relative_urls(render, cell, markup):
    page = render("{{< ombrel.table rows={rows} />}}", {"rows": [[cell]]})
    assert f"<tr><td>{markup}</td></tr>" in page
