"""The zip format as launchers use it: its signatures, the limits past which it needs zip64, and
an archive ready to write."""

from __future__ import annotations

from pathlib import Path
from typing import BinaryIO, List, Optional, Tuple, Union

from ._errors import ZipstubError

# Zip's earliest date, for every member: the same input gives the same bytes.
ZIP_TIME = (1980, 1, 1, 0, 0, 0)
# Past these zip needs zip64, which the stub cannot locate (its file positions are signed 32-bit)
# and interpreters before 3.13 cannot import from.
MAX_MEMBERS = 0xFFFF
MAX_BYTES = 2**31 - 1
LIMITS = "a launcher holds at most 65,535 members and less than 2 GiB in all"
CHUNK = 1 << 20

EOCD = b"PK\x05\x06"
CENTRAL = b"PK\x01\x02"
LOCAL = b"PK\x03\x04"
ZIP64_LOCATOR = b"PK\x06\x07"
MAIN_NAMES = ("__main__.py", "__main__.pyc")
# A piece of an archive: bytes, or (file, position, length) of a source file.
Segment = Union[bytes, Tuple[BinaryIO, int, int]]


def too_large(what: str, reason: str) -> ZipstubError:
    """The one refusal for anything that would need zip64."""
    return ZipstubError(f"{what} needs zip64 ({reason}), which launchers cannot use: {LIMITS}")


class Plan:
    """An archive checked and ready to write: members of a folder, or a zip file's segments."""

    def __init__(self, files: List[Tuple[str, Union[Path, bytes]]],
                 segments: Optional[List[Segment]] = None) -> None:
        self.files = files
        self.segments = segments

    def close(self) -> None:
        """Closes the source file that the segments read."""
        for segment in self.segments or ():
            if not isinstance(segment, bytes):
                segment[0].close()
