"""The metrics page, read by Prometheus's own parser after a known set of
requests: on a real server, summed over the workers of the command line,
and through the test client."""

import socket
import textwrap

import httpx
import pytest
from prometheus_client.parser import text_string_to_metric_families

from ombrel_framework import App
from ombrel_framework.testing import TestClient
from serving.server import free_port, start_server
from test_cli import start, stop, wait_until

APP = """
from ombrel_framework import _ombrel

app = _ombrel.App()
app.route("GET", "/items/{id}", lambda request: {"pid": __import__("os").getpid()})
app.route("POST", "/items/{id}", lambda request: {"status": 201, "body": "made"})
app.route("GET", "/fail", lambda request: 1 / 0)
app.cors(["https://app.example"])
app.metrics()
"""


def samples(text):
    """{(name, frozen labels): value} of every sample on the page."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return found


def requests_total(found, **labels):
    return found.get(("ombrel_requests_total", frozenset(labels.items())), 0)


@pytest.fixture(scope="module")
def server():
    srv = start_server(APP)
    yield srv
    srv.stop()


def test_the_page_counts_what_was_served(server):
    base = f"http://127.0.0.1:{server.port}"
    with httpx.Client() as client:
        for _ in range(3):
            client.get(f"{base}/items/7")
        client.post(f"{base}/items/8")
        client.get(f"{base}/fail")
        client.get(f"{base}/nowhere")
        client.get(f"{base}/nowhere/else")
        client.options(f"{base}/items/1", headers={"origin": "https://app.example",
                                                   "access-control-request-method": "GET"})
        page = client.get(f"{base}/metrics")
    assert page.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    found = samples(page.text)

    route = "/items/{id}"  # the pattern, never the raw path
    assert requests_total(found, method="GET", route=route, status="200") == 3
    assert requests_total(found, method="POST", route=route, status="201") == 1
    assert requests_total(found, method="GET", route="/fail", status="500") == 1
    assert requests_total(found, method="GET", route="(unmatched)", status="404") == 2
    assert requests_total(found, method="OPTIONS", route="(preflight)", status="204") == 1
    assert found[("ombrel_request_duration_seconds_count", frozenset({("route", route)}))] == 4
    assert found[("ombrel_request_duration_seconds_bucket", frozenset({("route", route), ("le", "+Inf")}))] == 4
    assert found[("ombrel_requests_in_flight", frozenset())] == 1  # the scrape itself
    assert found[("ombrel_open_connections", frozenset())] >= 1
    assert found[("ombrel_spare_workers_in_use", frozenset())] == 0  # no handler blocked


def test_the_test_client_counts_across_requests():
    app = App()
    app.route("GET", "/", lambda request: "x")
    app.metrics("/internal/metrics")
    client = TestClient(app)
    client.get("/")
    client.get("/")
    found = samples(client.get("/internal/metrics").text)
    assert requests_total(found, method="GET", route="/", status="200") == 2
    with pytest.raises(ValueError, match="must start with '/'"):
        app.metrics("metrics")


def test_every_worker_reports_the_sum_over_all_workers(tmp_path):
    (tmp_path / "metered.py").write_text(textwrap.dedent(APP))
    port = free_port()
    proc = start(tmp_path, "metered:app", "--port", str(port), "--workers", "2")
    base = f"http://127.0.0.1:{port}"
    try:
        wait_until(lambda: _answers(f"{base}/items/0"), what="serving")
        pids = set()
        for _ in range(40):  # a new connection each: the kernel spreads them over the workers
            pids.add(httpx.get(f"{base}/items/1", headers={"connection": "close"}).json()["pid"])
        assert len(pids) == 2
        held = []  # idle keep-alive connections, spread over both workers
        for _ in range(20):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"GET /items/2 HTTP/1.1\r\nHost: x\r\n\r\n")
            assert sock.recv(65536).startswith(b"HTTP/1.1 200")
            held.append(sock)
        counts, open_connections = set(), set()
        for _ in range(6):  # scrapes reach either worker; each sees the same sums
            found = samples(httpx.get(f"{base}/metrics", headers={"connection": "close"}).text)
            counts.add(requests_total(found, method="GET", route="/items/{id}", status="200"))
            open_connections.add(found[("ombrel_open_connections", frozenset())])
        for sock in held:
            sock.close()
    finally:
        code, _, _ = stop(proc)
    warmup = counts and min(counts) - 60
    assert counts == {60 + warmup} and warmup >= 1
    assert min(open_connections) >= 21  # the 20 held, wherever they are, and the scrape's own
    assert code == 0


def _answers(url):
    try:
        return httpx.get(url).status_code == 200
    except httpx.HTTPError:
        return False
