"""Form bodies as a client writes them: multipart/form-data with files, the
way browsers and httpx encode them. Used by the TestClient."""

from __future__ import annotations

import mimetypes
import os
import secrets
from collections.abc import Mapping, Sequence
from typing import IO, Any, Union

__all__ = ["FileContent", "FileInput", "FilesInput", "encode_multipart"]

FileContent = Union[bytes, str, IO[bytes], IO[str]]
# content | (filename, content) | (filename, content, content_type)
# | (filename, content, content_type, extra headers)
FileInput = Union[FileContent, tuple[Any, ...]]
FilesInput = Union[Mapping[str, FileInput], Sequence[tuple[str, FileInput]]]


def _quoted(text: str) -> str:
    # Browsers escape these three rather than backslash-quote them; servers
    # keep the escape, so what the client wrote is what a handler sees.
    return '"' + text.replace("\r", "%0D").replace("\n", "%0A").replace('"', "%22") + '"'


def _read(content: FileContent) -> bytes:
    if isinstance(content, bytes):
        return content
    if isinstance(content, str):
        return content.encode()
    data = content.read()
    return data.encode() if isinstance(data, str) else bytes(data)


def _file_part(value: FileInput) -> tuple[str, bytes, str, Mapping[str, str]]:
    if isinstance(value, tuple):
        filename = value[0] if value[0] is not None else "upload"
        content = _read(value[1])
        content_type = value[2] if len(value) > 2 and value[2] is not None else None
        headers: Mapping[str, str] = value[3] if len(value) > 3 else {}
    else:
        name = getattr(value, "name", None)
        filename = os.path.basename(name) if isinstance(name, str) else "upload"
        content = _read(value)
        content_type, headers = None, {}
    if content_type is None:
        content_type = mimetypes.guess_type(filename)[0] or "application/octet-stream"
    return str(filename), content, content_type, headers


def _field_pairs(data: Mapping[str, Any] | None) -> list[tuple[str, str]]:
    pairs: list[tuple[str, str]] = []
    for name, value in (data or {}).items():
        for item in value if isinstance(value, (list, tuple)) else [value]:
            pairs.append((name, item if isinstance(item, str) else str(item)))
    return pairs


def encode_multipart(
    data: Mapping[str, Any] | None, files: FilesInput, boundary: str | None = None
) -> tuple[bytes, str]:
    """(body, Content-Type value) of a multipart/form-data body: the fields
    of `data` (a str or a list of str per name) first, then the files in
    order. A file is its content (bytes, str, or a file object, whose name
    gives the filename), or a tuple (filename, content[, content_type[,
    headers]]); a missing content type is guessed from the filename."""
    boundary = boundary or secrets.token_hex(16)
    chunks: list[bytes] = []
    for name, value in _field_pairs(data):
        chunks.append(
            f"--{boundary}\r\nContent-Disposition: form-data; name={_quoted(name)}\r\n\r\n".encode()
            + value.encode()
            + b"\r\n"
        )
    items = files.items() if isinstance(files, Mapping) else files
    for field, upload in items:
        filename, content, content_type, headers = _file_part(upload)
        head = f"--{boundary}\r\nContent-Disposition: form-data; name={_quoted(field)}; filename={_quoted(filename)}\r\n"
        head += f"Content-Type: {content_type}\r\n"
        head += "".join(f"{key}: {text}\r\n" for key, text in headers.items())
        chunks.append(head.encode() + b"\r\n" + content + b"\r\n")
    chunks.append(f"--{boundary}--\r\n".encode())
    return b"".join(chunks), f"multipart/form-data; boundary={boundary}"
