"""Form bodies: what an HTML form, or the UI kit's form script, posts as
``application/x-www-form-urlencoded``."""

from __future__ import annotations

import urllib.parse
from typing import Dict, List, Union

__all__ = ["parse_form", "parse_form_lists", "MAX_FIELDS"]

# A form with more fields than this is refused rather than parsed: a body of
# a million "&" costs a million dict entries otherwise.
MAX_FIELDS = 1000


def parse_form_lists(body: Union[str, bytes], max_fields: int = MAX_FIELDS) -> Dict[str, List[str]]:
    """Every value of every field, in body order ("tag=a&tag=b" gives
    {"tag": ["a", "b"]}). "+" is a space, percent escapes are decoded as
    UTF-8 with invalid sequences replaced, blank values are kept. Raises
    ValueError when the body holds more than `max_fields` fields, TypeError
    when it is neither str nor bytes."""
    if isinstance(body, (bytes, bytearray, memoryview)):
        body = bytes(body).decode("utf-8", errors="replace")
    if not isinstance(body, str):
        raise TypeError(f"form body must be str or bytes, not {type(body).__name__}")
    if body.count("&") >= max_fields:
        raise ValueError(f"form body has more than {max_fields} fields")
    fields: Dict[str, List[str]] = {}
    for name, value in urllib.parse.parse_qsl(body, keep_blank_values=True, errors="replace", separator="&"):
        fields.setdefault(name, []).append(value)
    return fields


def parse_form(body: Union[str, bytes], max_fields: int = MAX_FIELDS) -> Dict[str, str]:
    """The fields of a form body as a dict; for a repeated field the last
    value wins, as in the request's "headers" and "query" dicts. Same rules
    and errors as `parse_form_lists`."""
    return {name: values[-1] for name, values in parse_form_lists(body, max_fields).items()}
