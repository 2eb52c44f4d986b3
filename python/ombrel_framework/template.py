"""The base class of template page classes.

A class-based API whose routes render pages rather than answer with data
subclasses `OmbrelBaseTemplate`. Its routes are mounted and served like any
other, but the OpenAPI document leaves the class out: pages are not part of
the API a client programs against. A class that cannot take this base can
set the class attribute ``__ombrel_template__ = True`` to the same effect.
"""

from __future__ import annotations

from typing import Any, Dict

__all__ = ["OmbrelBaseTemplate"]


class OmbrelBaseTemplate:
    """Marks a class-based API as template pages.

    Routes instantiate their class with the request dictionary, which is
    kept as ``self.request`` for the page methods.
    """

    __ombrel_template__ = True

    def __init__(self, request: Dict[str, Any]) -> None:
        self.request = request
