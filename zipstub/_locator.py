"""The stub's own way of finding the shebang line in front of an archive, over a file or over a
launcher's pieces before they are written."""

from __future__ import annotations

import struct
from typing import BinaryIO, Callable, Optional, Sequence, Tuple

from ._zipformat import EOCD, Segment

# The stub's own search windows: the last 260 bytes, else the last 65 MiB. The stub's
# shebang_window (launcher/locator.h) must match TAIL_WINDOW; the line is read from as many
# bytes in front of the archive.
TAIL_WINDOW = 260
FALLBACK_WINDOW = 0x4100000

# Reads up to n bytes at a position: how the locator sees a file or a launcher being made.
Reader = Callable[[int, int], bytes]


def find_line(read: Reader, size: int) -> Tuple[Optional[int], bytes, int, str]:
    """Where the stub finds the shebang line: (its position or None, the bytes from there that
    the stub holds, the archive start, the stub's message when it finds none)."""
    def last_record(start: int, length: int) -> Tuple[int, bytes]:
        window = read(start, length)
        return window.rfind(EOCD, 0, max(0, len(window) - 16)), window
    tail = max(0, size - TAIL_WINDOW)
    index, window = last_record(tail, TAIL_WINDOW)
    if index < 0:
        tail = max(0, size - FALLBACK_WINDOW)
        index, window = last_record(tail, FALLBACK_WINDOW)
        if index < 0:
            return None, b"", -1, "Unable to find an appended archive."
    cd_size, cd_offset = struct.unpack_from("<II", window, index + 12)
    start = (tail + index - cd_size - cd_offset) & 0xFFFFFFFF
    start = start - 2**32 if start >= 2**31 else start
    if start < 0 or start >= size:
        return None, b"", start, "Unable to read from file"
    head = read(start, TAIL_WINDOW)
    if head[:2] == b"#!":
        return start, head, start, ""
    back_start = max(0, start - TAIL_WINDOW)
    back = read(back_start, TAIL_WINDOW)
    at = back.rfind(b"#!")
    if at < 0:
        return None, b"", start, "Failed to find shebang"
    return back_start + at, back[at:], start, ""


def file_reader(file: BinaryIO) -> Reader:
    """A reader of a seekable binary file."""
    def read(position: int, length: int) -> bytes:
        file.seek(position)
        return file.read(length)
    return read


def segments_reader(segments: Sequence[Segment]) -> Tuple[Reader, int]:
    """A reader of the segments laid end to end, and their total length."""
    spans = []
    total = 0
    for segment in segments:
        length = len(segment) if isinstance(segment, bytes) else segment[2]
        spans.append((total, length, segment))
        total += length

    def read(position: int, length: int) -> bytes:
        out = []
        end = min(total, position + length)
        for first, span, segment in spans:
            low, high = max(position, first), min(end, first + span)
            if low >= high:
                continue
            if isinstance(segment, bytes):
                out.append(segment[low - first:high - first])
            else:
                segment[0].seek(segment[1] + low - first)
                out.append(segment[0].read(high - low))
        return b"".join(out)
    return read, total
