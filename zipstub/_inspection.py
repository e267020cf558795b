"""Launchers read back as the stub and the interpreter read them."""

from __future__ import annotations

import hashlib
import io
from typing import Any, BinaryIO, Dict, List, NamedTuple, Optional, Tuple, Union

from ._entry_main import entry_point_of
from ._errors import ZipstubError, shown
from ._image import (GUI_SUBSYSTEM, MACHINES, archive_end, machine_and_subsystem,
                    table_findings)
from ._locator import file_reader, find_line
from ._names import PathLike, check_path
from ._shebang import split_line
from ._stubs import recorded_sums
from ._zipformat import CHUNK
from ._zipread import member_names

# What only the traced console stub holds: its start-up line.
_TRACE_TEXT = "Started.".encode("utf-16-le")


class _LauncherFields(NamedTuple):
    """What a launcher holds, as inspect_launcher read it before it read certificate tables."""
    kind: str
    arch: str
    stub_matches: bool
    stub: Optional[str]
    interpreter: str
    arguments: str
    entry_point: Optional[str]
    members: List[str]


class LauncherInfo(_LauncherFields):
    """What a launcher holds, as inspect_launcher reads it; for a signed one, in signed,
    signature_extra_bytes and signature_end_record, what its certificate table holds that the
    signature does not cover. It unpacks as the eight fields it was before those three."""
    signed: bool
    signature_extra_bytes: int
    signature_end_record: bool

    def __new__(cls, kind: str, arch: str, stub_matches: bool, stub: Optional[str],
                interpreter: str, arguments: str, entry_point: Optional[str],
                members: List[str], signed: bool = False, signature_extra_bytes: int = 0,
                signature_end_record: bool = False) -> "LauncherInfo":
        info = super().__new__(cls, kind, arch, stub_matches, stub, interpreter, arguments,
                               entry_point, members)
        info.signed = signed
        info.signature_extra_bytes = signature_extra_bytes
        info.signature_end_record = signature_end_record
        return info

    def _asdict(self) -> Dict[str, Any]:
        """Every field by name, the certificate table's findings too."""
        return dict(super()._asdict(), signed=self.signed,
                    signature_extra_bytes=self.signature_extra_bytes,
                    signature_end_record=self.signature_end_record)

    def _replace(self, **changes: Any) -> "LauncherInfo":
        """A copy with the fields named changed, the certificate table's findings too."""
        return type(self)(**dict(self._asdict(), **changes))

    def __repr__(self) -> str:
        return (f"{super().__repr__()[:-1]}, signed={self.signed!r}, "
                f"signature_extra_bytes={self.signature_extra_bytes!r}, "
                f"signature_end_record={self.signature_end_record!r})")


class NotALauncher(ZipstubError):
    """A file that is no launcher."""


class LauncherRead(NamedTuple):
    """A launcher as read: what it holds and where its line lies."""
    info: LauncherInfo
    line_start: int
    line_end: int
    archive_start: int
    size: int


def _stub_kind(file: BinaryIO, length: int, what: str) -> Tuple[str, str, Optional[str]]:
    """(kind, arch, name of this package's stub or None) of the program in front of the line."""
    digest = hashlib.sha256()
    file.seek(0)
    left = length
    while left:
        chunk = file.read(min(CHUNK, left))
        if not chunk:
            break
        digest.update(chunk)
        left -= len(chunk)
    try:
        sums = recorded_sums()
    except ZipstubError:
        sums = {}
    for name, recorded in sorted(sums.items()):
        if recorded == digest.hexdigest():
            kind = ("windowed" if name.startswith("winstub") else
                    "console-quiet" if name.startswith("constub-quiet") else "console")
            return kind, name[:-4].rsplit("-", 1)[1], name
    file.seek(0)
    head = file.read(min(length, 4096))
    fields = machine_and_subsystem(head)
    if fields is None:
        raise NotALauncher(f"{what} is not a launcher: no Windows program stands in front of "
                            f"its shebang line")
    machine, subsystem = fields
    if machine not in MACHINES:
        raise NotALauncher(f"{what} is not a launcher: its program is for machine "
                            f"0x{machine:04x}")
    if subsystem == GUI_SUBSYSTEM:
        return "windowed", MACHINES[machine], None
    file.seek(0)
    traced = _TRACE_TEXT in file.read(min(length, 16 * CHUNK))
    return ("console" if traced else "console-quiet"), MACHINES[machine], None


class _Front(io.RawIOBase):
    """The first bytes of a seekable file, up to end, as a file of their own."""

    def __init__(self, file: BinaryIO, end: int) -> None:
        super().__init__()
        self.file, self.end, self.at = file, end, 0

    def readable(self) -> bool:
        """It reads."""
        return True

    def seekable(self) -> bool:
        """It seeks."""
        return True

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves from the start, the position or the end."""
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self.at, io.SEEK_END: self.end}[whence]
        self.at = max(0, base + offset)
        return self.at

    def tell(self) -> int:
        """The position."""
        return self.at

    def readinto(self, buffer: Any) -> int:
        """Reads into buffer, up to end."""
        self.file.seek(self.at)
        data = self.file.read(max(0, min(len(buffer), self.end - self.at)))
        buffer[:len(data)] = data
        self.at += len(data)
        return len(data)


def read_launcher(file: BinaryIO, what: str) -> LauncherRead:
    """Reads a launcher as the stub and the interpreter would; refuses a file that is none."""
    size = file.seek(0, io.SEEK_END)
    # What a signature's table holds is no part of the archive, whatever it looks like.
    stop = archive_end(file, size)
    start, held, archive_start, message = find_line(file_reader(file), stop)
    if start is None:
        raise NotALauncher(f"{what} is not a launcher: {message}")
    ends = [at for at in (held.find(b"\r"), held.find(b"\n")) if at >= 0]
    if not ends:
        raise NotALauncher(f"{what} is not a launcher: Expected to find terminator in shebang "
                            f"line")
    end = min(ends)
    try:
        interpreter, arguments = split_line(held[:end].decode("utf-8"))
    except UnicodeDecodeError:
        raise NotALauncher(f"{what} is not a launcher: Expected to decode shebang line using "
                            f"UTF-8") from None
    except ZipstubError as error:
        raise NotALauncher(f"{what} is not a launcher: {error}") from None
    kind, arch, stub = _stub_kind(file, start, what)
    front: BinaryIO = file if stop == size else io.BufferedReader(_Front(file, stop))
    try:
        members = member_names(front)
        entry_point = entry_point_of(front, members)
    except Exception as error:  # zipfile raises many kinds for a damaged archive
        raise NotALauncher(f"{what} is not a launcher: its archive cannot be read: "
                            f"{error}") from None
    info = LauncherInfo(kind, arch, stub is not None, stub, interpreter, arguments, entry_point,
                        members, *table_findings(file))
    line_end = start + end + (2 if held[end:end + 2] == b"\r\n" else 1)
    return LauncherRead(info, start, line_end, archive_start, size)


def inspect_launcher(launcher: Union[PathLike, bytes, bytearray, memoryview]) -> LauncherInfo:
    """What a launcher file (or a launcher's bytes) holds: stub, shebang line and members."""
    if isinstance(launcher, (bytes, bytearray, memoryview)):
        return read_launcher(io.BytesIO(bytes(launcher)), "the launcher bytes").info
    path = check_path(launcher, "launcher")
    if not path.is_file():
        raise NotALauncher(f"{shown(path)} is not a launcher: it is not a file")
    try:
        with open(path, "rb") as file:
            return read_launcher(file, shown(path)).info
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
