"""The UI kit's files served by `assets.mount`: content, types and caching."""

import pytest

from ombrel_framework import assets
from ombrel_framework._ombrel import App, render_template
from ombrel_framework.testing import TestClient


@pytest.fixture(scope="module")
def client():
    app = App()
    assert assets.mount(app) == ["/_ombrel/form.js", "/_ombrel/components.css"]
    return TestClient(app)


@pytest.mark.parametrize(
    "path, template, content_type",
    [
        ("/_ombrel/form.js", "ombrel/form.js", "text/javascript; charset=utf-8"),
        ("/_ombrel/components.css", "ombrel/components.css", "text/css; charset=utf-8"),
    ],
)
def test_assets_are_served_with_their_type_and_a_validator(client, path, template, content_type):
    answer = client.get(path)
    assert answer.status_code == 200 and answer.text == render_template(template)
    assert answer.headers["content-type"] == content_type
    assert answer.headers["cache-control"] == "public, max-age=3600"
    etag = answer.headers["etag"]
    for sent in (etag, f'"other", W/{etag}', "*"):
        again = client.get(path, headers={"If-None-Match": sent})
        assert (again.status_code, again.content, again.headers["etag"]) == (304, b"", etag)
    assert client.get(path, headers={"If-None-Match": '"stale"'}).status_code == 200
    head = client.head(path)
    assert head.status_code == 200 and head.content == b"" and head.headers["etag"] == etag


def test_the_two_files_have_different_tags(client):
    assert client.get("/_ombrel/form.js").headers["etag"] != client.get("/_ombrel/components.css").headers["etag"]


def test_a_prefix_is_a_path_and_may_end_with_a_slash():
    app = App()
    assert assets.mount(app, prefix="/static/kit/") == ["/static/kit/form.js", "/static/kit/components.css"]
    assert TestClient(app).get("/static/kit/form.js").status_code == 200
    with pytest.raises(ValueError, match="prefix must be a path"):
        assets.mount(App(), prefix="kit")
