"""Ombrel Framework: a fast Python web framework with a native HTTP/1.1 core."""

from ombrel_framework import _ombrel  # noqa: F401

__version__ = "2.0.1"
