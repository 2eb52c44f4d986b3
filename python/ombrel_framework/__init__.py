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
from ombrel_framework.params import Body, Cookie, Depends, File, Form, Header, Path, Query, Request
from ombrel_framework.uploads import UploadFile

# Written once, in the package metadata.
__version__ = _version("ombrel-framework")

__all__ = [
    "App",
    "Body",
    "Cookie",
    "Depends",
    "File",
    "Form",
    "HTTPException",
    "Header",
    "Path",
    "Query",
    "Request",
    "UploadFile",
    "HTTP_METHODS",
    "OmbrelBaseApi",
    "Settings",
    "fingerprint_headers",
    "header",
    "http_error_to_response",
    "settings",
    "status",
]
