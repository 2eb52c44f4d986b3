"""Ombrel Framework: a fast Python web framework with a native HTTP/1.1 core."""

from importlib.metadata import version as _version

from ombrel_framework._ombrel import (
    HTTP_METHODS,
    OmbrelBaseApi,
    Settings,
    fingerprint_headers,
    header,
    http_error_to_response,
    settings,
    status,
)
from ombrel_framework.http import HTTPException

# Written once, in the package metadata.
__version__ = _version("ombrel-framework")

__all__ = [
    "HTTPException",
    "HTTP_METHODS",
    "OmbrelBaseApi",
    "Settings",
    "fingerprint_headers",
    "header",
    "http_error_to_response",
    "settings",
    "status",
]
