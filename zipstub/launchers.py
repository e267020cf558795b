"""Launcher files: the bare stubs, launchers made and written atomically, read back and
retargeted."""

from __future__ import annotations

import hashlib
import importlib.resources
import io
import os
import pkgutil
import re
import secrets
import stat
import struct
import tempfile
from pathlib import Path
from typing import (BinaryIO, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence,
                    Tuple, TypeVar, Union, overload)

from . import archive
from .archive import Plan, Segment
from .errors import ZipstubError, shown
from .names import check_file_name, check_path
from .shebang import check_not_itself, shebang_line, split_line

# The architectures whose bare stubs the package carries, and the wheel platform tags for them.
ARCHES = ("x64", "x86", "arm64")
ARCH_TAGS = {"win_amd64": "x64", "win32": "x86", "win_arm64": "arm64"}
KINDS = ("console", "console-quiet", "windowed")

PathLike = Union[str, "os.PathLike[str]"]
Source = Union[PathLike, bytes, bytearray, memoryview]
# A caller's writable binary file, given back as it came.
Writable = TypeVar("Writable", bound=BinaryIO)

# Where the stubs lie when the package is a folder; inside a zip archive they are read through
# the package's loader instead.
STUB_DIR = Path(__file__).resolve().parent / "stubs"
_PACKAGE = __name__.rpartition(".")[0]
# The PE machine field of each architecture, and the subsystem of a windowed program.
_MACHINES = {0x8664: "x64", 0x014C: "x86", 0xAA64: "arm64"}
_GUI_SUBSYSTEM = 2
# What only the traced console stub holds: its start-up line.
_TRACE_TEXT = "Started.".encode("utf-16-le")
_ENTRY_POINT_HEAD = re.compile(rb"# Calls (\S+) and exits with its result\.\n")


def check_arch(arch: str) -> str:
    """The architecture's own name, for a name or a wheel platform tag; refuses any other."""
    if arch in ARCHES:
        return arch
    if arch in ARCH_TAGS:
        return ARCH_TAGS[arch]
    raise ZipstubError(f"unknown architecture {shown(str(arch))} (known: "
                       f"{', '.join(ARCHES + tuple(ARCH_TAGS))})")


def _stub_name(windowed: bool, arch: str, trace: bool) -> str:
    """The file name of a bare stub; the windowed stub has no start-up line to leave out."""
    if windowed:
        return f"winstub-{arch}.exe"
    return f"constub-{arch}.exe" if trace else f"constub-quiet-{arch}.exe"


def stub_path(*, windowed: bool = False, arch: str = "x64", trace: bool = False) -> Path:
    """The file of a bare stub: the quiet console stub, the traced one (trace) or winstub."""
    path = STUB_DIR / _stub_name(windowed, check_arch(arch), trace)
    if not STUB_DIR.is_dir():
        raise ZipstubError(f"the bare stub {shown(path)} is no file of its own (is the package "
                           f"inside a zip archive?): take its bytes from stub_bytes")
    return path


def _read_stub_file(name: str) -> bytes:
    """A file of the package's stubs folder, read where the package is: a folder or a zip."""
    try:
        if hasattr(importlib.resources, "files"):
            return (importlib.resources.files(_PACKAGE) / "stubs" / name).read_bytes()
        # Python 3.8: the package's loader reads a file by its path, inside a zip archive too.
        data = pkgutil.get_data(_PACKAGE, f"stubs/{name}")
    except (OSError, KeyError) as error:
        reason = getattr(error, "strerror", None) or "not found"
        raise ZipstubError(f"cannot read the package's stubs/{name}: {reason}") from None
    if data is None:
        raise ZipstubError(f"cannot read the package's stubs/{name}: its loader reads no files")
    return data


def _recorded_sums() -> Dict[str, str]:
    """The SHA-256 sums of the bare stubs as the package records them, by file name."""
    sums: Dict[str, str] = {}
    try:
        text = _read_stub_file("SHA256SUMS").decode("ascii")
    except UnicodeDecodeError:
        raise ZipstubError("cannot read the stubs' SHA256SUMS: it is not ASCII text") from None
    for line in text.splitlines():
        digest, _, name = line.partition("  ")
        sums[name] = digest
    return sums


def stub_bytes(*, windowed: bool = False, arch: str = "x64", trace: bool = False) -> bytes:
    """The bare stub's bytes, checked against the package's SHA256SUMS."""
    name = _stub_name(windowed, check_arch(arch), trace)
    data = _read_stub_file(name)
    if hashlib.sha256(data).hexdigest() != _recorded_sums().get(name):
        raise ZipstubError(f"the bare stub {shown(STUB_DIR / name)} does not match SHA256SUMS")
    return data


def _unlink(path: Path) -> None:
    """Removes a file of ours, if it is there."""
    try:
        os.unlink(path)
    except OSError:
        pass


def _temporary(folder: Path, suffix: str) -> Tuple[int, Path]:
    """A new file with a short name in folder, its mode from the umask (which stays untouched)."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        path = folder / f".zs{secrets.token_hex(4)}{suffix}"
        try:
            return os.open(path, flags, 0o777), path
        except FileExistsError:
            continue


def _stage(dest: Path, write: Callable[[BinaryIO], None]) -> Path:
    """A temporary file beside dest that write filled, with dest's mode where dest exists."""
    try:
        handle, temporary = _temporary(dest.parent, ".tmp")
    except OSError as error:
        raise ZipstubError(f"cannot write {shown(dest)}: {error.strerror}") from None
    try:
        with os.fdopen(handle, "r+b") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        try:
            os.chmod(temporary, stat.S_IMODE(os.stat(dest).st_mode))
        except FileNotFoundError:
            pass
    except OSError as error:
        _unlink(temporary)
        raise ZipstubError(f"cannot write {shown(dest)}: {error.strerror}") from None
    except BaseException:
        _unlink(temporary)
        raise
    return temporary


def _install(staged: Sequence[Tuple[Path, Path]]) -> None:
    """Renames each temporary over its destination; when one fails, puts back those done (a
    replaced file only where the file system could keep a hard link to it)."""
    done: List[Tuple[Path, Optional[Path], bool]] = []  # (destination, backup, existed)
    current = None
    try:
        for index, (temporary, dest) in enumerate(staged):
            current = dest
            existed = os.path.lexists(dest)
            backup = None
            # The last rename needs no way back: if it fails, nothing after it is undone.
            if existed and index < len(staged) - 1:
                backup = _temporary(dest.parent, ".old")[1]
                try:
                    os.unlink(backup)
                    os.link(dest, backup)
                except OSError:
                    backup = None
            try:
                os.replace(temporary, dest)
            except OSError:
                if backup:
                    _unlink(backup)
                raise
            done.append((dest, backup, existed))
    except OSError as error:
        for dest, backup, existed in reversed(done):
            if backup:
                os.replace(backup, dest)
            elif not existed:
                _unlink(dest)
        for temporary, _ in staged:
            _unlink(temporary)
        raise ZipstubError(f"cannot write {shown(current or '')}: {error.strerror}") from None
    for _, backup, _ in done:
        if backup:
            _unlink(backup)


def _discard(staged: Iterable[Tuple[Path, Path]]) -> None:
    """Removes staged temporaries."""
    for temporary, _ in staged:
        _unlink(temporary)


def _source_plan(source: Source, dest: Optional[Path]) -> Plan:
    """The archive to append: a folder packed, a zip file's or zip bytes' archive."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return archive.zip_plan(io.BytesIO(bytes(source)), "the source bytes")
    path = check_path(source, "source")
    what = f"source {shown(path)}"
    if path.is_dir():
        if dest is not None:
            folder, parent = str(path.resolve()), str(dest.resolve().parent)
            if os.path.commonpath([folder, parent]) == folder:
                raise ZipstubError(f"destination {shown(dest)} lies inside the source folder")
        return archive.folder_plan(path)
    if path.exists() and not path.is_file():
        raise ZipstubError(f"{what} is neither a file nor a folder")
    try:
        file = open(path, "rb")
    except OSError as error:
        raise ZipstubError(f"cannot read {what}: {error.strerror}") from None
    return archive.zip_plan(file, what)


def _check_dest(dest: PathLike) -> Path:
    """The destination, refused when its folder is missing, it is a folder itself or its name
    can be no launcher's on Windows."""
    path = check_path(dest, "destination")
    if not path.name or path.is_dir():
        raise ZipstubError(f"destination {shown(path)} is a folder")
    check_file_name(path.name, "destination's name")
    if not path.parent.is_dir():
        raise ZipstubError(f"destination folder {shown(path.parent)} does not exist")
    return path


class _Launcher(NamedTuple):
    """A launcher checked and ready to write."""
    stub: bytes
    line: bytes
    plan: Plan

    def write(self, out: BinaryIO) -> None:
        """Writes the launcher at out's position."""
        start = out.tell()
        out.write(self.stub)
        out.write(self.line)
        archive.write_archive(out, self.plan, "the launcher", start)


def _prepare(source: Source, dest: Optional[Path], interpreter: str, arguments: str,
             windowed: bool, arch: str, trace: bool) -> _Launcher:
    """Everything checked that can be checked before a byte is written."""
    arch = check_arch(arch)
    line = shebang_line(interpreter, arguments)
    plan = _source_plan(source, dest)
    try:
        stub = stub_bytes(windowed=windowed, arch=arch, trace=trace)
        if plan.segments is not None:
            read, size = archive.segments_reader([stub, line] + plan.segments)
            if size > archive.MAX_BYTES:
                raise archive.too_large("the launcher", "it would be 2 GiB or more")
            if archive.find_line(read, size)[0] != len(stub):
                raise ZipstubError("the stub would not find the shebang line in front of this "
                                   "archive (an end record signature in the archive's "
                                   "comment?)")
    except BaseException:
        plan.close()
        raise
    return _Launcher(stub, line, plan)


def _write_to_file_object(dest: BinaryIO, launcher: _Launcher) -> None:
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
            chunk = spool.read(archive.CHUNK)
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
        launcher = _prepare(source, None, interpreter, arguments, windowed, arch, trace)
        try:
            _write_to_file_object(dest, launcher)
        finally:
            launcher.plan.close()
        return dest
    path = _check_dest(dest)
    check_not_itself(interpreter, path)
    launcher = _prepare(source, path, interpreter, arguments, windowed, arch, trace)
    try:
        _install([(_stage(path, launcher.write), path)])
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


def entry_point_archive(entry_point: str) -> bytes:
    """A zip archive whose __main__.py calls module:attr."""
    main = archive.entry_point_main(entry_point)
    out = io.BytesIO()
    plan = Plan([("__main__.py", main)])
    archive.write_archive(out, plan, "the launcher", 0)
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


class LauncherInfo(NamedTuple):
    """What a launcher holds, as inspect_launcher reads it."""
    kind: str
    arch: str
    stub_matches: bool
    stub: Optional[str]
    interpreter: str
    arguments: str
    entry_point: Optional[str]
    members: List[str]


class _NotALauncher(ZipstubError):
    """A file that is no launcher."""


class _Read(NamedTuple):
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
        chunk = file.read(min(archive.CHUNK, left))
        if not chunk:
            break
        digest.update(chunk)
        left -= len(chunk)
    try:
        sums = _recorded_sums()
    except ZipstubError:
        sums = {}
    for name, recorded in sorted(sums.items()):
        if recorded == digest.hexdigest():
            kind = ("windowed" if name.startswith("winstub") else
                    "console-quiet" if name.startswith("constub-quiet") else "console")
            return kind, name[:-4].rsplit("-", 1)[1], name
    file.seek(0)
    head = file.read(min(length, 4096))
    pe = struct.unpack_from("<I", head, 0x3C)[0] if len(head) >= 0x40 else 0
    if head[:2] != b"MZ" or head[pe:pe + 4] != b"PE\0\0" or len(head) < pe + 0x5E:
        raise _NotALauncher(f"{what} is not a launcher: no Windows program stands in front of "
                            f"its shebang line")
    machine = struct.unpack_from("<H", head, pe + 4)[0]
    subsystem = struct.unpack_from("<H", head, pe + 0x5C)[0]
    if machine not in _MACHINES:
        raise _NotALauncher(f"{what} is not a launcher: its program is for machine "
                            f"0x{machine:04x}")
    if subsystem == _GUI_SUBSYSTEM:
        return "windowed", _MACHINES[machine], None
    file.seek(0)
    traced = _TRACE_TEXT in file.read(min(length, 16 * archive.CHUNK))
    return ("console" if traced else "console-quiet"), _MACHINES[machine], None


def _entry_point_of(file: BinaryIO, members: List[str]) -> Optional[str]:
    """The "module:attr" of a launcher that this package made from an entry point, else None."""
    if members != ["__main__.py"]:
        return None
    main = archive.read_member(file, "__main__.py", 4096)
    found = _ENTRY_POINT_HEAD.match(main or b"")
    if not found:
        return None
    entry_point = found.group(1).decode("utf-8", "replace")
    try:
        return entry_point if archive.entry_point_main(entry_point) == main else None
    except ZipstubError:
        return None


def _read_launcher(file: BinaryIO, what: str) -> _Read:
    """Reads a launcher as the stub and the interpreter would; refuses a file that is none."""
    size = file.seek(0, io.SEEK_END)
    start, held, archive_start, message = archive.find_line(archive.file_reader(file), size)
    if start is None:
        raise _NotALauncher(f"{what} is not a launcher: {message}")
    ends = [at for at in (held.find(b"\r"), held.find(b"\n")) if at >= 0]
    if not ends:
        raise _NotALauncher(f"{what} is not a launcher: Expected to find terminator in shebang "
                            f"line")
    end = min(ends)
    try:
        interpreter, arguments = split_line(held[:end].decode("utf-8"))
    except UnicodeDecodeError:
        raise _NotALauncher(f"{what} is not a launcher: Expected to decode shebang line using "
                            f"UTF-8") from None
    except ZipstubError as error:
        raise _NotALauncher(f"{what} is not a launcher: {error}") from None
    kind, arch, stub = _stub_kind(file, start, what)
    try:
        members = archive.member_names(file)
        entry_point = _entry_point_of(file, members)
    except Exception as error:  # zipfile raises many kinds for a damaged archive
        raise _NotALauncher(f"{what} is not a launcher: its archive cannot be read: "
                            f"{error}") from None
    info = LauncherInfo(kind, arch, stub is not None, stub, interpreter, arguments, entry_point,
                        members)
    line_end = start + end + (2 if held[end:end + 2] == b"\r\n" else 1)
    return _Read(info, start, line_end, archive_start, size)


def inspect_launcher(launcher: Union[PathLike, bytes, bytearray, memoryview]) -> LauncherInfo:
    """What a launcher file (or a launcher's bytes) holds: stub, shebang line and members."""
    if isinstance(launcher, (bytes, bytearray, memoryview)):
        return _read_launcher(io.BytesIO(bytes(launcher)), "the launcher bytes").info
    path = check_path(launcher, "launcher")
    if not path.is_file():
        raise _NotALauncher(f"{shown(path)} is not a launcher: it is not a file")
    try:
        with open(path, "rb") as file:
            return _read_launcher(file, shown(path)).info
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None


class Retarget(NamedTuple):
    """A launcher whose line changes: the file, its line before and after."""
    path: Path
    old: str
    new: str


def _retarget_one(path: Path, line: bytes) -> Optional[Tuple[Retarget, List[Segment], BinaryIO]]:
    """What retargeting path to line changes, and the segments of its new bytes; None when the
    line stays the same."""
    if not path.is_file():
        raise _NotALauncher(f"{shown(path)} is not a launcher: it is not a file")
    try:
        file = open(path, "rb")
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
    try:
        read = _read_launcher(file, shown(path))
        if read.line_start == read.archive_start:
            raise ZipstubError(f"{shown(path)} cannot be retargeted: its archive's offsets "
                               f"count from the shebang line, which would move them")
        file.seek(read.line_start)
        old = file.read(read.line_end - read.line_start)
        if old.rstrip(b"\r\n") == line[:-2]:
            file.close()
            return None
        segments: List[Segment] = [(file, 0, read.line_start), line,
                                   (file, read.line_end, read.size - read.line_end)]
        reader, size = archive.segments_reader(segments)
        if archive.find_line(reader, size)[0] != read.line_start:
            raise ZipstubError(f"{shown(path)} cannot be retargeted: the stub would not find "
                               f"the new line")
        if size > archive.MAX_BYTES:
            raise archive.too_large(shown(path), "the launcher would be 2 GiB or more")
        change = Retarget(path, old.rstrip(b"\r\n").decode("utf-8"), line[:-2].decode("utf-8"))
        return change, segments, file
    except BaseException:
        file.close()
        raise


def _copy_segments(segments: Sequence[Segment]) -> Callable[[BinaryIO], None]:
    """A writer of the segments, end to end."""
    def write(out: BinaryIO) -> None:
        archive.write_archive(out, Plan([], list(segments)), "the launcher", out.tell())
    return write


def retarget(paths: Sequence[PathLike], *, interpreter: str, arguments: str = "",
             dry_run: bool = False) -> Tuple[List[Retarget], List[Path]]:
    """Gives every launcher named (a folder: every launcher directly in it) the new line, all or
    none; returns the changes and the files in named folders left alone as no launchers."""
    line = shebang_line(interpreter, arguments)
    paths = [check_path(path, "launcher") for path in paths]
    left_alone: List[Path] = []
    found: List[Tuple[Retarget, List[Segment], BinaryIO]] = []
    seen = set()
    try:
        for named in map(Path, paths):
            in_folder = named.is_dir()
            for path in sorted(p for p in named.iterdir() if p.is_file()) if in_folder else [named]:
                if path.resolve() in seen:
                    continue
                seen.add(path.resolve())
                try:
                    result = _retarget_one(path, line)
                except _NotALauncher:
                    if not in_folder:
                        raise
                    left_alone.append(path)
                    continue
                if result:
                    found.append(result)
        if dry_run:
            return [change for change, _, _ in found], left_alone
        staged: List[Tuple[Path, Path]] = []
        try:
            for change, segments, _ in found:
                staged.append((_stage(change.path, _copy_segments(segments)), change.path))
        except BaseException:
            _discard(staged)
            raise
        _install(staged)
        return [change for change, _, _ in found], left_alone
    finally:
        for _, _, file in found:
            file.close()


def retarget_launcher(path: PathLike, *, interpreter: str, arguments: str = "") -> bool:
    """Rewrites a launcher's shebang line only, atomically and keeping its mode; whether it
    changed."""
    return bool(retarget([path], interpreter=interpreter, arguments=arguments)[0])
