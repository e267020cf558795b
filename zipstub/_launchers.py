"""Launchers made: checked before a byte is written, then written to a path or a file object."""

from __future__ import annotations

import io
import os
import tempfile
from pathlib import Path
from typing import BinaryIO, List, NamedTuple, Optional, TypeVar, Union, overload

from ._entry_main import entry_point_archive
from ._errors import ZipstubError, shown
from ._locator import find_line, segments_reader
from ._names import PathLike, check_file_name, check_path, missing_or_not_a_folder
from ._shebang import check_destination, shebang_line
from ._staging import discard, install, remove_stale, stage
from ._stubs import check_arch, stub_bytes
from ._zipformat import CHUNK, MAX_BYTES, Plan, too_large
from ._zipread import zip_plan
from ._zipwrite import folder_plan, write_archive

Source = Union[PathLike, bytes, bytearray, memoryview]
# A caller's writable binary file, given back as it came.
Writable = TypeVar("Writable", bound=BinaryIO)


def _source_plan(source: Source, dest: Optional[Path]) -> Plan:
    """The archive to append: a folder packed, a zip file's or zip bytes' archive."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return zip_plan(io.BytesIO(bytes(source)), "the source bytes")
    path = check_path(source, "source")
    what = f"source {shown(path)}"
    if path.is_dir():
        if dest is not None:
            folder, parent = str(path.resolve()), str(dest.resolve().parent)
            if os.path.commonpath([folder, parent]) == folder:
                raise ZipstubError(f"destination {shown(dest)} lies inside the source folder")
        return folder_plan(path)
    if path.exists() and not path.is_file():
        raise ZipstubError(f"{what} is neither a file nor a folder")
    try:
        file = open(path, "rb")
    except OSError as error:
        raise ZipstubError(f"cannot read {what}: {error.strerror}") from None
    return zip_plan(file, what)


def _check_dest(dest: PathLike) -> Path:
    """The destination, refused when its folder is missing, it is a folder itself or its name
    can be no launcher's on Windows."""
    path = check_path(dest, "destination")
    if not path.name or path.is_dir():
        raise ZipstubError(f"destination {shown(path)} is a folder")
    check_file_name(path.name, "destination's name")
    if not path.parent.is_dir():
        raise ZipstubError(f"destination folder {shown(path.parent)} "
                           f"{missing_or_not_a_folder(path.parent)}")
    return path


class Launcher(NamedTuple):
    """A launcher checked and ready to write."""
    stub: bytes
    line: bytes
    plan: Plan

    def write(self, out: BinaryIO) -> None:
        """Writes the launcher at out's position."""
        start = out.tell()
        out.write(self.stub)
        out.write(self.line)
        write_archive(out, self.plan, "the launcher", start)


def prepare(source: Source, dest: Optional[Path], interpreter: str, arguments: str,
             windowed: bool, arch: str, trace: bool) -> Launcher:
    """Everything checked that can be checked before a byte is written."""
    arch = check_arch(arch)
    line = shebang_line(interpreter, arguments)
    plan = _source_plan(source, dest)
    try:
        stub = stub_bytes(windowed=windowed, arch=arch, trace=trace)
        if plan.segments is not None:
            read, size = segments_reader([stub, line] + plan.segments)
            if size > MAX_BYTES:
                raise too_large("the launcher", "it would be 2 GiB or more")
            if find_line(read, size)[0] != len(stub):
                raise ZipstubError("the stub would not find the shebang line in front of this "
                                   "archive (an end record signature in the archive's "
                                   "comment?)")
    except BaseException:
        plan.close()
        raise
    return Launcher(stub, line, plan)


def _write_to_file_object(dest: BinaryIO, launcher: Launcher) -> None:
    """Writes to a caller's file: in place where it can seek, else through a temporary file."""
    try:
        seekable = dest.seekable()
    except (AttributeError, OSError, ValueError):
        seekable = False
    if seekable:
        launcher.write(dest)
        return
    with tempfile.TemporaryFile() as spool:
        launcher.write(spool)
        spool.seek(0)
        while True:
            chunk = spool.read(CHUNK)
            if not chunk:
                break
            dest.write(chunk)


@overload
def make_launcher(dest: PathLike, source: Source, *, interpreter: str, arguments: str = "",
                  windowed: bool = False, arch: str = "x64", trace: bool = False) -> Path:
    ...


@overload
def make_launcher(dest: Writable, source: Source, *, interpreter: str, arguments: str = "",
                  windowed: bool = False, arch: str = "x64", trace: bool = False) -> Writable:
    ...


def make_launcher(dest: Union[PathLike, Writable], source: Source, *, interpreter: str,
                  arguments: str = "", windowed: bool = False, arch: str = "x64",
                  trace: bool = False) -> Union[Path, Writable]:
    """Writes a launcher that starts interpreter with arguments on source's archive: to the path
    dest (atomically; returns the path) or to the writable binary file dest (returns it)."""
    if not isinstance(dest, (str, os.PathLike)):
        if not hasattr(dest, "write"):
            raise ZipstubError(f"destination {dest!r} is neither a path nor a writable file")
        launcher = prepare(source, None, interpreter, arguments, windowed, arch, trace)
        try:
            _write_to_file_object(dest, launcher)
        finally:
            launcher.plan.close()
        return dest
    path = _check_dest(dest)
    check_destination(interpreter, (), path)
    launcher = prepare(source, path, interpreter, arguments, windowed, arch, trace)
    remove_stale(path.parent)
    made: List[Path] = []
    try:
        install([(stage(path, launcher.write, count=False, made=made).temporary, path)])
    except BaseException:
        discard((temporary, path) for temporary in made)  # an interrupt before the commit
        raise
    finally:
        launcher.plan.close()
    return path


def launcher_bytes(source: Source, *, interpreter: str, arguments: str = "",
                   windowed: bool = False, arch: str = "x64", trace: bool = False) -> bytes:
    """The bytes of the launcher that make_launcher would write."""
    out = io.BytesIO()
    make_launcher(out, source, interpreter=interpreter, arguments=arguments, windowed=windowed,
                  arch=arch, trace=trace)
    return out.getvalue()


@overload
def make_entry_point_launcher(dest: PathLike, entry_point: str, *, interpreter: str,
                              arguments: str = "", windowed: bool = False, arch: str = "x64",
                              trace: bool = False) -> Path:
    ...


@overload
def make_entry_point_launcher(dest: Writable, entry_point: str, *, interpreter: str,
                              arguments: str = "", windowed: bool = False, arch: str = "x64",
                              trace: bool = False) -> Writable:
    ...


def make_entry_point_launcher(dest: Union[PathLike, Writable], entry_point: str, *,
                              interpreter: str, arguments: str = "", windowed: bool = False,
                              arch: str = "x64", trace: bool = False) -> Union[Path, Writable]:
    """Writes a launcher to dest that runs "module:attr" as a script."""
    return make_launcher(dest, entry_point_archive(entry_point), interpreter=interpreter,
                         arguments=arguments, windowed=windowed, arch=arch, trace=trace)
