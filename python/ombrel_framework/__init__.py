"""Ombrel Framework: a fast Python web framework with a native HTTP/1.1 core."""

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

__version__ = "2.0.1"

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
