"""render_template from Python: arguments, context conversion, error texts."""

import os
import pathlib

import pytest

from ombrel_framework import _ombrel
from ombrel_framework._ombrel import render_template


@pytest.fixture
def root(tmp_path):
    (tmp_path / "page.html").write_text("Hello {{ name | default(value='you') }}{% for x in xs | default(value=[]) %} {{ x }}{% endfor %}")
    (tmp_path / "style.css").write_text("a { content: \"{{ name }}\"; }")
    (tmp_path / "app.js").write_text("never registered")
    (tmp_path / "notes.md").write_text("never registered")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x.html").write_text("{% extends \"ombrel/base.html\" %}{% block content %}sub{% endblock %}")
    return str(tmp_path)


def test_renders_application_templates_with_a_converted_context(root):
    assert render_template("page.html", {"name": "<Ada>", "xs": [1, 2.5, True, None]}, root) == (
        "Hello &lt;Ada&gt; 1 2.5 true "
    )
    assert render_template("style.css", {"name": "<b>"}, templates_root=root) == 'a { content: "<b>"; }'
    assert "<body>sub</body>" in render_template("sub/x.html", templates_root=root)


def test_none_and_empty_context_render_alike_and_dict_subclasses_count(root):
    class Context(dict):
        pass

    assert render_template("page.html", None, root) == render_template("page.html", {}, root) == "Hello you"
    assert render_template("page.html", Context(name="sub"), root) == "Hello sub"


def test_default_root_is_templates_in_the_working_directory(tmp_path, monkeypatch):
    (tmp_path / "templates").mkdir()
    (tmp_path / "templates" / "here.html").write_text("found")
    monkeypatch.chdir(tmp_path)
    assert render_template("here.html") == "found"


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "argument 'template_name': must be str, not int"),
        (("page.html", [("a", 1)]), "argument 'context': must be dict or None, not list"),
        (("page.html", None, pathlib.Path(".")), "argument 'templates_root': must be str or None, not PosixPath"),
        (("page.html", {1: "x"}), None),  # keys must be str: the conversion's own TypeError
    ],
)
def test_argument_errors_are_type_errors(args, message):
    with pytest.raises(TypeError) as raised:
        render_template(*args)
    if message:
        assert message in str(raised.value)


@pytest.mark.parametrize(
    "name, context, message",
    [
        ("app.js", {}, "template render failed: render error: template 'app.js' not found "
         "(looked among the built-in templates and under {root})"),
        ("notes.md", {}, "template render failed: render error: template 'notes.md' not found "
         "(looked among the built-in templates and under {root})"),
        ("style.css", {}, "template render failed: render error in style.css at 1:18: undefined variable 'name'"),
    ],
)
def test_core_failures_are_runtime_errors_with_the_message(root, name, context, message):
    with pytest.raises(RuntimeError) as raised:
        render_template(name, context, root)
    assert str(raised.value) == message.format(root=os.path.realpath(root))


def test_a_syntax_error_anywhere_fails_every_render_of_that_root(tmp_path):
    (tmp_path / "broken.html").write_text("line one\n{% for x in %}")
    with pytest.raises(RuntimeError, match=r"^failed to load templates: syntax error in broken\.html at 2:13: "):
        render_template("ombrel/base.html", None, str(tmp_path))


def test_deep_context_raises_instead_of_crashing(root):
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        render_template("page.html", {"xs": deep}, root)


def test_text_signature():
    assert render_template.__text_signature__ == "(template_name, context=None, templates_root=None)"
    assert _ombrel.render_template is render_template
