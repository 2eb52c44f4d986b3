"""Uploaded files, as a route that takes uploads receives them.

Each file of a multipart/form-data body becomes an `UploadFile`. Small files
are held in memory (an ``io.BytesIO``); a file larger than the server's
spool size was written to a temporary file as it arrived, and `file` is a
real binary file object over it. The temporary file is removed from disk
once the response is written; an `UploadFile` stays readable after that
until it is closed (or collected), so `save` it, or read what you need,
before the handler returns if you keep nothing open.

`filename` is what the client sent, kept as data: it may be empty, hold
"/", "..", or a browser's "%22" for a quote. Never use it as a path as it is.
"""

from __future__ import annotations

import os
import shutil
from types import TracebackType
from typing import BinaryIO, Dict, Optional, Type, Union

__all__ = ["UploadFile"]


class UploadFile:
    """One uploaded file: its metadata and a binary file object positioned
    at its start."""

    __slots__ = ("file", "filename", "content_type", "size", "headers")

    def __init__(
        self,
        file: BinaryIO,
        *,
        filename: str,
        content_type: str = "text/plain",
        size: int,
        headers: Optional[Dict[str, str]] = None,
    ) -> None:
        self.file: BinaryIO = file
        """The content, a binary file object (``io.BytesIO`` in memory)."""
        self.filename: str = filename
        """The name the client sent, as sent; may be empty."""
        self.content_type: str = content_type
        """The part's Content-Type, ``"text/plain"`` when it had none."""
        self.size: int = size
        """The content's length in bytes."""
        self.headers: Dict[str, str] = headers if headers is not None else {}
        """The part's header fields, lower-case names."""
        # A spilled file's descriptor shares its offset with the writer's,
        # which was left at the end.
        self.file.seek(0)

    def read(self, size: int = -1) -> bytes:
        """Up to `size` bytes from the current position (all that is left
        when negative)."""
        return self.file.read(size)

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        """Moves the position, as ``file.seek``; returns the new one."""
        return self.file.seek(offset, whence)

    def save(self, path: Union[str, "os.PathLike[str]"]) -> int:
        """Writes the whole content to `path` (created or truncated) and
        returns the number of bytes written; the read position is kept."""
        position = self.file.tell()
        self.file.seek(0)
        try:
            with open(path, "wb") as target:
                shutil.copyfileobj(self.file, target)
                written = target.tell()
        finally:
            self.file.seek(position)
        return written

    def close(self) -> None:
        """Closes the file object; the content cannot be read after."""
        self.file.close()

    def __enter__(self) -> "UploadFile":
        return self

    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"UploadFile(filename={self.filename!r}, content_type={self.content_type!r}, size={self.size})"
