"""Zip archives read: a zip source checked as the interpreter's zip import will read it, and a
launcher's members."""

from __future__ import annotations

import io
import struct
import zipfile
import zlib
from typing import BinaryIO, List, Optional, Tuple

from ._errors import ZipstubError, shown
from ._locator import Reader, file_reader
from ._zipformat import (CENTRAL, EOCD, LOCAL, MAIN_NAMES, MAX_BYTES, ZIP64_LOCATOR, Plan,
                        too_large)

# The compression methods that CPython's zip import reads.
_IMPORTABLE_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
_METHOD_NAMES = {zipfile.ZIP_BZIP2: "bzip2", zipfile.ZIP_LZMA: "lzma", 9: "deflate64",
                 93: "zstandard"}


def _find_end_record(read: Reader, size: int, what: str) -> Tuple[int, bytes]:
    """Position of the one end record that ends the file, comment included, and its bytes."""
    start = max(0, size - 22 - 0xFFFF)
    tail = read(start, size - start)
    found = []
    position = tail.rfind(EOCD)
    while position >= 0:
        if position + 22 <= len(tail):
            comment = struct.unpack_from("<H", tail, position + 20)[0]
            if position + 22 + comment == len(tail):
                found.append(position)
        position = tail.rfind(EOCD, 0, position)
    if not found:
        raise ZipstubError(f"{what} is not a zip archive")
    # A record inside another's comment: readers that search from the end take the inner one.
    if len(found) > 1:
        raise ZipstubError(f"{what} is ambiguous: its comment holds another end record")
    return start + found[0], tail[found[0]:]


def _test_members(file: BinaryIO, what: str) -> None:
    """Reads every member once, as an interpreter would, refusing what it cannot read."""
    try:
        with zipfile.ZipFile(file) as check:
            for info in check.infolist():
                if info.flag_bits & 1:
                    raise ZipstubError(f"{what} is not usable: member {shown(info.filename)} is "
                                       f"encrypted")
                if info.compress_type not in _IMPORTABLE_METHODS:
                    method = _METHOD_NAMES.get(info.compress_type, f"method {info.compress_type}")
                    raise ZipstubError(f"{what} is not usable: member {shown(info.filename)} is "
                                       f"compressed with {method}; the interpreter's zip import "
                                       f"reads only stored and deflated members")
            broken = check.testzip()
    except ZipstubError:
        raise
    except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, RuntimeError,
            OSError, EOFError, zlib.error) as error:
        raise ZipstubError(f"{what} is not a readable zip archive: {error}") from None
    if broken is not None:
        raise ZipstubError(f"{what} is not a readable zip archive: member {shown(broken)} is "
                           f"damaged")


def zip_plan(file: BinaryIO, what: str) -> Plan:
    """The plan that copies a zip file's archive, its offsets moved to count from its start;
    takes file (seekable) over."""
    try:
        read = file_reader(file)
        size = file.seek(0, io.SEEK_END)
        end, record = _find_end_record(read, size, what)
        disk, cd_disk, _, count, cd_size, cd_offset = struct.unpack_from("<HHHHII", record, 4)
        if read(max(0, end - 20), 4) == ZIP64_LOCATOR:
            raise too_large(what, "it is a zip64 archive")
        if disk or cd_disk:
            raise ZipstubError(f"{what} is a multi-part archive, which the stub cannot locate")
        cd_start = end - cd_size
        base = cd_start - cd_offset
        if cd_start < 0 or base < 0:
            raise ZipstubError(f"{what} is not a zip archive: its end record points outside it")
        directory = bytearray(read(cd_start, cd_size))
        offsets: List[Tuple[int, int]] = []  # (position of the offset field, offset)
        names = []
        at = 0
        for _ in range(count):
            if directory[at:at + 4] != CENTRAL or at + 46 > len(directory):
                raise ZipstubError(f"{what} is not a zip archive: its central directory is "
                                   f"damaged")
            flags = struct.unpack_from("<H", directory, at + 8)[0]
            name, extra, comment = struct.unpack_from("<HHH", directory, at + 28)
            raw = bytes(directory[at + 46:at + 46 + name])
            names.append(raw.decode("utf-8" if flags & 0x800 else "cp437", "replace"))
            offsets.append((at + 42, struct.unpack_from("<I", directory, at + 42)[0]))
            at += 46 + name + extra + comment
        if at != len(directory):
            raise ZipstubError(f"{what} is not a zip archive: its central directory is damaged")
        first = min((offset for _, offset in offsets), default=cd_offset)
        if any(read(base + offset, 4) != LOCAL for _, offset in offsets):
            raise ZipstubError(f"{what} is not a zip archive: a member's header is missing")
        if size - (base + first) > MAX_BYTES:
            raise too_large(what, "the archive is 2 GiB or more")
        if not any(name in MAIN_NAMES for name in names):
            raise ZipstubError(f"{what} has no __main__.py at its top: the interpreter would "
                               f"have nothing to run")
        _test_members(file, what)
        # Offsets that count a prefix too (a zip application's own "#!" line) are moved down.
        for field, offset in offsets:
            struct.pack_into("<I", directory, field, offset - first)
        tail = bytearray(record)
        struct.pack_into("<I", tail, 16, cd_offset - first)
        return Plan([], [(file, base + first, cd_start - (base + first)), bytes(directory),
                         bytes(tail)])
    except BaseException:
        file.close()
        raise


def member_names(file: BinaryIO) -> List[str]:
    """The names of the archive's members, as the interpreter's zip reader sees them."""
    with zipfile.ZipFile(file) as archive:
        return archive.namelist()


def read_member(file: BinaryIO, name: str, limit: int) -> Optional[bytes]:
    """A member's content, or None when it is larger than limit."""
    with zipfile.ZipFile(file) as archive:
        info = archive.getinfo(name)
        return archive.read(info) if info.file_size <= limit else None
