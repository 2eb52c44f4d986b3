"""Ombrel Framework: a fast Python web framework with a native HTTP/1.1 core."""

from importlib.metadata import version as _version

from ombrel_framework._ombrel import (
    HTTP_METHODS,
    App,
    OmbrelBaseApi,
    Settings,
    fingerprint_headers,
    header,
    http_error_to_response,
    settings,
    status,
)
from ombrel_framework.http import HTTPException
from ombrel_framework.params import Body, Cookie, Depends, Header, Path, Query, Request

# Written once, in the package metadata.
__version__ = _version("ombrel-framework")

__all__ = [
    "App",
    "Body",
    "Cookie",
    "Depends",
    "HTTPException",
    "Header",
    "Path",
    "Query",
    "Request",
    "HTTP_METHODS",
    "OmbrelBaseApi",
    "Settings",
    "fingerprint_headers",
    "header",
    "http_error_to_response",
    "settings",
    "status",
]
