"""Archives written: a folder packed member by member, or a zip file's archive copied, both
streamed."""

from __future__ import annotations

import os
import shutil
import stat
import zipfile
from pathlib import Path
from typing import BinaryIO, List, Tuple

from ._errors import ZipstubError, shown
from ._zipformat import CHUNK, MAIN_NAMES, MAX_BYTES, MAX_MEMBERS, ZIP_TIME, Plan, too_large


def _member(name: str) -> zipfile.ZipInfo:
    """A member with the fixed date and mode, deflated."""
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = 3
    info.external_attr = 0o100644 << 16
    return info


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
        with zipfile.ZipFile(target, "w", allowZip64=False) as archive:  # type: ignore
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
