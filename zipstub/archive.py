"""The archive: a folder packed member by member, a zip file's archive copied, both streamed, and
the stub's own way of finding the shebang line in front of an archive."""

from __future__ import annotations

import contextlib
import io
import os
import shutil
import stat
import struct
import zipfile
import zlib
from pathlib import Path
from typing import BinaryIO, Callable, Iterator, List, Optional, Sequence, Tuple, Union

from .errors import ZipstubError, shown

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
# The stub's own search windows: the last 260 bytes, else the last 65 MiB. The stub's
# shebang_window (launcher/locator.h) must match TAIL_WINDOW; the line is read from as many
# bytes in front of the archive.
TAIL_WINDOW = 260
FALLBACK_WINDOW = 0x4100000
MAIN_NAMES = ("__main__.py", "__main__.pyc")
# The compression methods that CPython's zip import reads.
_IMPORTABLE_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED)
_METHOD_NAMES = {zipfile.ZIP_BZIP2: "bzip2", zipfile.ZIP_LZMA: "lzma", 9: "deflate64",
                 93: "zstandard"}

# Reads up to n bytes at a position: how the locator sees a file or a launcher being made.
Reader = Callable[[int, int], bytes]
# A piece of an archive: bytes, or (file, position, length) of a source file.
Segment = Union[bytes, Tuple[BinaryIO, int, int]]


def too_large(what: str, reason: str) -> ZipstubError:
    """The one refusal for anything that would need zip64."""
    return ZipstubError(f"{what} needs zip64 ({reason}), which launchers cannot use: {LIMITS}")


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


def _member(name: str) -> zipfile.ZipInfo:
    """A member with the fixed date and mode, deflated."""
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    return info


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


class _Shifted:
    """A seekable file seen from a base position on, refusing to grow past the launcher limit."""

    def __init__(self, file: BinaryIO, what: str, launcher_start: int) -> None:
        self.file, self.what, self.base = file, what, file.tell()
        self.launcher_start = launcher_start

    def tell(self) -> int:
        """The position from the base."""
        return self.file.tell() - self.base

    def seek(self, position: int, whence: int = 0) -> int:
        """Moves to a position from the base (or from the end)."""
        if whence == 0:
            position += self.base
        return self.file.seek(position, whence) - self.base

    def write(self, data: bytes) -> int:
        """Writes data, refused when the launcher would pass its limit."""
        if self.file.tell() - self.launcher_start + len(data) > MAX_BYTES:
            raise too_large(self.what, "the launcher would be 2 GiB or more")
        return self.file.write(data)

    def flush(self) -> None:
        """Flushes the file."""
        self.file.flush()


@contextlib.contextmanager
def _zip_writer(target: BinaryIO) -> Iterator[zipfile.ZipFile]:
    """A zip archive written to target and closed, also after an exception, which goes on: when
    an interrupt came inside a member's open, zipfile's close raises ValueError in its place;
    then the archive lets go of target, so that not even its collection writes there."""
    archive = zipfile.ZipFile(target, "w", allowZip64=False)  # type: ignore[arg-type]
    try:
        yield archive
    except BaseException:
        try:
            archive.close()
        except ValueError:
            archive.fp = None
        raise
    archive.close()


def write_archive(out: BinaryIO, plan: Plan, what: str, launcher_start: int) -> None:
    """Writes the archive at out's position, its offsets counting from its own first byte."""
    target = _Shifted(out, what, launcher_start)
    if plan.segments is not None:
        for segment in plan.segments:
            if isinstance(segment, bytes):
                target.write(segment)
                continue
            file, position, length = segment
            file.seek(position)
            while length:
                chunk = file.read(min(CHUNK, length))
                if not chunk:
                    raise ZipstubError(f"{what} changed while it was read")
                target.write(chunk)
                length -= len(chunk)
        return
    try:
        with _zip_writer(target) as archive:
            for name, content in plan.files:
                with archive.open(_member(name), "w") as member:
                    if isinstance(content, bytes):
                        member.write(content)
                        continue
                    try:
                        with open(content, "rb") as file:
                            shutil.copyfileobj(file, member, CHUNK)
                    except OSError as error:
                        raise ZipstubError(f"cannot read {shown(content)}: "
                                           f"{error.strerror}") from None
    except (zipfile.LargeZipFile, RuntimeError) as error:
        raise too_large(what, str(error)) from None


def _folder_files(folder: Path) -> List[Tuple[str, Path]]:
    """(name, file) for every file under folder, symlinks followed, in sorted name order."""
    found: List[Tuple[str, Path]] = []

    def walk(path: Path, prefix: str, seen: Tuple[Tuple[int, int], ...]) -> None:
        try:
            entries = sorted(os.scandir(path), key=lambda entry: entry.name)
        except OSError as error:
            raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
        for entry in entries:
            full = Path(entry.path)
            try:
                entry.name.encode("utf-8")
            except UnicodeEncodeError:
                raise ZipstubError(f"the file name {shown(full)} is not valid UTF-8") from None
            try:
                info = os.stat(full)
            except OSError as error:
                raise ZipstubError(f"cannot read {shown(full)}: {error.strerror}") from None
            if stat.S_ISDIR(info.st_mode):
                if entry.name == "__pycache__":
                    continue
                identity = (info.st_dev, info.st_ino)
                if identity in seen:
                    raise ZipstubError(f"{shown(full)} is a link to a folder that holds it: "
                                       f"it would be packed without end")
                walk(full, f"{prefix}{entry.name}/", seen + (identity,))
            elif stat.S_ISREG(info.st_mode):
                if info.st_size > MAX_BYTES:
                    raise too_large(f"source folder {shown(folder)}",
                                    f"{shown(full)} is 2 GiB or more")
                found.append((prefix + entry.name, full))
                if len(found) > MAX_MEMBERS:
                    raise too_large(f"source folder {shown(folder)}",
                                    f"more than {MAX_MEMBERS:,} files")
            else:
                raise ZipstubError(f"{shown(full)} is neither a file nor a folder: only files "
                                   f"and folders are packed")

    root = os.stat(folder)
    walk(folder, "", ((root.st_dev, root.st_ino),))
    found.sort()
    return found


def folder_plan(folder: Path) -> Plan:
    """The plan of a folder's archive, checked before any file is read."""
    if not any((folder / name).is_file() for name in MAIN_NAMES):
        raise ZipstubError(f"source folder {shown(folder)} has no __main__.py")
    return Plan(list(_folder_files(folder)))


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
