"""The example application's typed routes and class-based API, served on a free loopback port:
its OpenAPI document validates and schemathesis finds nothing against it."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import urllib.request

import pytest
from openapi_spec_validator import validate

from serving.server import free_port, wait_for_port

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def example():
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, str(ROOT / "examples" / "app.py"), "127.0.0.1", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        wait_for_port(port, proc)
        yield f"http://127.0.0.1:{port}"
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()


def test_served_document_validates(example):
    with urllib.request.urlopen(example + "/openapi.json", timeout=10) as response:
        document = json.load(response)
    validate(document)
    assert document["openapi"] == "3.1.0"
    assert set(document["paths"]) == {"/v1/api/people", "/v1/api/people/{person_id}", "/books", "/books/{book_id}"}


def test_schemathesis_finds_nothing(example, tmp_path):
    # Bounded in examples and in time; the document describes only the 200
    # answers, so the checks are: no 5xx, and 200 bodies match their schema.
    command = [
        os.path.join(os.path.dirname(sys.executable), "schemathesis"), "run", example + "/openapi.json",
        "--checks", "not_a_server_error,response_schema_conformance",
        "--phases", "coverage,fuzzing", "--max-examples", "25", "--max-time", "20",
        "--seed", "7", "--generation-database", "none", "--no-color",
    ]
    # Run from a scratch directory: schemathesis keeps a cache in its working directory.
    run = subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
