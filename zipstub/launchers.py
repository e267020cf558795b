"""Launcher files: the bare stubs, launchers made and written atomically, read back and
retargeted."""

from __future__ import annotations

import base64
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
import time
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


def _unlink(path: Path) -> bool:
    """Removes a file of ours, if it is there; whether it is gone."""
    try:
        os.unlink(path)
    except FileNotFoundError:
        return True
    except OSError:
        return False
    return True


# Temporary files are named so: a later run into the same folder removes stale ones of this name.
_TEMPORARY_NAME = re.compile(r"\.zs[0-9a-f]{8}\.tmp\Z")
# How old a temporary file must be before another run takes it for a leftover.
STALE_SECONDS = 300
# The errors with which Windows refuses to replace a program that is running.
_SHARING_ERRORS = (5, 32)  # ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION


def _temporary(folder: Path, suffix: str) -> Tuple[int, Path]:
    """A new file with a short name in folder, its mode from the umask (which stays untouched)."""
    flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    while True:
        path = folder / f".zs{secrets.token_hex(4)}{suffix}"
        try:
            return os.open(path, flags, 0o777), path
        except FileExistsError:
            continue


def remove_stale(folder: Path) -> None:
    """Removes temporary files of ours left in folder by a run that was killed; only plain files
    of the temporary name, older than STALE_SECONDS, so that another run's are left alone."""
    limit = time.time() - STALE_SECONDS
    try:
        entries = list(os.scandir(folder))
    except OSError:
        return
    for entry in entries:
        if not _TEMPORARY_NAME.match(entry.name):
            continue
        try:
            info = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if stat.S_ISREG(info.st_mode) and info.st_mtime < limit:
            _unlink(Path(entry.path))


def record_hash(digest: bytes) -> str:
    """A SHA-256 digest as a wheel's RECORD holds it."""
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class _Counted:
    """A file written front to back, hashed and counted as the bytes go out."""

    def __init__(self, file: BinaryIO) -> None:
        self.file, self.digest, self.size, self.in_order = file, hashlib.sha256(), 0, True

    def write(self, data: bytes) -> int:
        """Writes data and takes it into the hash."""
        written = self.file.write(data)
        self.digest.update(data)
        self.size += len(data)
        return written

    def tell(self) -> int:
        """The position in the file."""
        return self.file.tell()

    def seek(self, position: int, whence: int = 0) -> int:
        """Moves in the file; any move but to the end makes the running hash void."""
        at = self.file.seek(position, whence)
        self.in_order = self.in_order and at == self.size
        return at

    def flush(self) -> None:
        """Flushes the file."""
        self.file.flush()

    def record(self) -> Tuple[str, int]:
        """(RECORD hash, size) of what the file holds."""
        if self.in_order:
            return record_hash(self.digest.digest()), self.size
        # Written out of order: only the file itself knows its bytes.
        self.file.seek(0)
        digest, size = hashlib.sha256(), 0
        for chunk in iter(lambda: self.file.read(archive.CHUNK), b""):
            digest.update(chunk)
            size += len(chunk)
        return record_hash(digest.digest()), size


class Staged(NamedTuple):
    """A launcher written beside its destination: the temporary file, its hash and size."""
    temporary: Path
    dest: Path
    hash: str
    size: int


def _stage_recorded(dest: Path, write: Callable[[BinaryIO], None],
                    count: bool = True) -> Staged:
    """A temporary file beside dest that write filled, with dest's mode where dest exists, and
    the hash and size of the bytes written (unless not count)."""
    try:
        handle, temporary = _temporary(dest.parent, ".tmp")
    except OSError as error:
        raise ZipstubError(f"cannot write {shown(dest)}: {error.strerror}") from None
    try:
        with os.fdopen(handle, "r+b") as file:
            counted = _Counted(file)
            write(counted if count else file)  # type: ignore[arg-type]
            file.flush()
            digest, size = counted.record() if count else ("", 0)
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
    return Staged(temporary, dest, digest, size)


def _stage(dest: Path, write: Callable[[BinaryIO], None]) -> Path:
    """A temporary file beside dest that write filled, with dest's mode where dest exists."""
    return _stage_recorded(dest, write, count=False).temporary


def _is_file(path: Path) -> bool:
    """Whether path is a plain file itself (no link, no folder)."""
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def _replace(temporary: Path, dest: Path) -> None:
    """Renames temporary over dest; a program that Windows will not replace while it runs is
    renamed aside first, and the aside copy removed where the system lets it go."""
    try:
        os.replace(temporary, dest)
        return
    except PermissionError as error:
        if getattr(error, "winerror", None) not in _SHARING_ERRORS or not _is_file(dest):
            raise
        refused = error
    handle, aside = _temporary(dest.parent, ".tmp")
    os.close(handle)
    try:
        os.replace(dest, aside)
    except OSError:
        _unlink(aside)
        raise refused from None
    try:
        os.replace(temporary, dest)
    except BaseException:
        os.replace(aside, dest)
        raise
    # A program still running keeps its file; a later run removes it (remove_stale).
    _unlink(aside)


def _keep_old(dest: Path) -> Tuple[Path, bool]:
    """A name that keeps dest's old file for an undo: a hard link where the file system has
    them (dest stays in place), else dest itself renamed there; (that name, whether linked)."""
    handle, backup = _temporary(dest.parent, ".old")
    os.close(handle)
    try:
        os.unlink(backup)
        os.link(dest, backup)
        return backup, True
    except OSError:
        pass
    try:
        os.replace(dest, backup)
    except BaseException:
        _unlink(backup)
        raise
    return backup, False


def _undo(done: Sequence[Tuple[Path, Optional[Path], bool]]) -> List[Tuple[Path, Optional[Path]]]:
    """Puts back what the renames done changed, last first; (destination, backup) of each that
    could not be put back."""
    failed: List[Tuple[Path, Optional[Path]]] = []
    for dest, backup, existed in reversed(done):
        try:
            if backup:
                os.replace(backup, dest)
            elif not existed:
                os.unlink(dest)
        except OSError:
            failed.append((dest, backup))
    return failed


def _names(paths: Iterable[Path]) -> str:
    """Paths for a message, or 'none'."""
    return ", ".join(shown(path) for path in paths) or "none"


def _install(staged: Sequence[Tuple[Path, Path]]) -> List[bool]:
    """Renames each temporary over its destination, all or none: when one fails, those done are
    put back (their old files were kept by link or rename), and where even that fails the error
    says which files are new and which as before. Returns whether each replaced a file."""
    done: List[Tuple[Path, Optional[Path], bool]] = []  # (destination, backup, existed)
    current: Optional[Path] = None
    try:
        for index, (temporary, dest) in enumerate(staged):
            current = dest
            existed = os.path.lexists(dest)
            backup = None
            # The last rename needs no way back: if it fails, nothing after it is undone.
            if existed and index < len(staged) - 1:
                backup, linked = _keep_old(dest)
                done.append((dest, backup, existed))
                if not linked:
                    # dest is now the backup: the undo puts it back if the rename fails.
                    _replace(temporary, dest)
                    continue
                done.pop()
            try:
                _replace(temporary, dest)
            except BaseException:
                if backup:
                    _unlink(backup)
                raise
            done.append((dest, backup, existed))
    except BaseException as error:
        failed = _undo(done)
        _discard(staged)
        if not isinstance(error, OSError):
            raise
        message = f"cannot write {shown(current or '')}: {error.strerror}"
        if failed:
            new = [dest for dest, _ in reversed(failed)]
            old = [dest for _, dest in staged if dest not in new]
            kept = [f"the old {shown(dest)} is kept as {shown(backup)}"
                    for dest, backup in reversed(failed) if backup]
            message += (f"; putting back the files before it failed as well: new: {_names(new)};"
                        f" as before: {_names(old)}" + "".join(f"; {k}" for k in kept))
        raise ZipstubError(message) from None
    for _, backup, _ in done:
        if backup:
            _unlink(backup)
    return [existed for _, _, existed in done]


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
    remove_stale(path.parent)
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


class Written(NamedTuple):
    """A launcher file written: its path, kind, RECORD hash and size, whether it replaced one."""
    path: Path
    kind: str
    hash: str
    size: int
    replaced: bool

    def record_row(self, root: Optional[PathLike] = None) -> List[str]:
        """The launcher's row in a wheel's RECORD: its path (relative to root, with forward
        slashes, where a root is given), hash and size."""
        path = str(self.path)
        if root is not None:
            path = os.path.relpath(os.path.abspath(path), os.path.abspath(root))
        return [path.replace(os.sep, "/"), self.hash, str(self.size)]


class Retarget(NamedTuple):
    """A launcher whose line changes: the file, its line before and after, its kind, whether its
    signature was removed, and the new file's RECORD hash (None before it is written) and size."""
    path: Path
    old: str
    new: str
    kind: str = "console-quiet"
    unsigned: bool = False
    hash: Optional[str] = None
    size: int = 0


# The PE optional header: where its data directories begin (PE32, PE32+), and the index of the
# security directory, whose entry holds the file position and size of the certificate table.
_DIRECTORIES = {0x10B: 96, 0x20B: 112}
_SECURITY = 4


def _certificate_table(file: BinaryIO) -> Optional[Tuple[int, int, int]]:
    """(position of the security directory entry, table position, table size) of a signed
    program, else None; the table's position is moved back over the zeros that the signing
    added to align it behind the archive's end record."""
    file.seek(0)
    head = file.read(4096)
    if len(head) < 0x40 or head[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    optional = pe + 24
    if head[pe:pe + 4] != b"PE\0\0" or len(head) < optional + 2:
        return None
    directories = _DIRECTORIES.get(struct.unpack_from("<H", head, optional)[0])
    if directories is None or len(head) < optional + directories + 8 * (_SECURITY + 1):
        return None
    count = struct.unpack_from("<I", head, optional + directories - 4)[0]
    entry = optional + directories + 8 * _SECURITY
    position, size = struct.unpack_from("<II", head, entry)
    if count <= _SECURITY or size == 0:
        return None
    # The end record (22 bytes and its comment) and at most 7 zeros of alignment.
    window = min(position, 22 + 0xFFFF + 7)
    file.seek(position - window)
    before = file.read(window)
    record = before.rfind(archive.EOCD)
    if record >= 0 and record + 22 <= len(before):
        end = record + 22 + struct.unpack_from("<H", before, record + 20)[0]
        padding = len(before) - end
        if 0 <= padding < 8 and not before[end:].strip(b"\0"):
            return entry, position - padding, size + padding
    return entry, position, size


class _Plan(NamedTuple):
    """What retargeting one launcher takes: the change, and where its pieces lie."""
    change: Retarget
    line_start: int
    line_end: int
    size: int
    table: Optional[Tuple[int, int, int]]


def _open_launcher(path: Path) -> BinaryIO:
    """A named launcher opened for reading; refused when it is no file."""
    if not path.is_file():
        raise _NotALauncher(f"{shown(path)} is not a launcher: it is not a file")
    try:
        return open(path, "rb")
    except OSError as error:
        raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None


def _segments(file: BinaryIO, plan: _Plan, line: bytes) -> List[Segment]:
    """The new launcher's bytes: the old ones with the new line and, where the signature goes,
    without the certificate table and its directory entry."""
    if plan.table is None:
        return [(file, 0, plan.line_start), line,
                (file, plan.line_end, plan.size - plan.line_end)]
    entry, position, length = plan.table
    return [(file, 0, entry), bytes(8), (file, entry + 8, plan.line_start - entry - 8), line,
            (file, plan.line_end, position - plan.line_end),
            (file, position + length, plan.size - position - length)]


def _retarget_plan(file: BinaryIO, path: Path, interpreter: str, gui_interpreter: Optional[str],
                   arguments: Optional[str], strip_signature: bool) -> Tuple[str, Optional[_Plan]]:
    """The open launcher's kind, and what retargeting it changes (None when its line stays the
    same)."""
    read = _read_launcher(file, shown(path))
    if read.line_start == read.archive_start:
        raise ZipstubError(f"{shown(path)} cannot be retargeted: its archive's offsets "
                           f"count from the shebang line, which would move them")
    windowed = read.info.kind == "windowed"
    target = gui_interpreter if windowed and gui_interpreter is not None else interpreter
    check_not_itself(target, path)
    try:
        line = shebang_line(target, read.info.arguments if arguments is None else arguments)
    except ZipstubError as error:
        if arguments is not None:
            raise
        raise ZipstubError(f"{shown(path)} cannot keep its arguments: {error}") from None
    file.seek(read.line_start)
    old = file.read(read.line_end - read.line_start)
    if old.rstrip(b"\r\n") == line[:-2]:
        return read.info.kind, None
    table = _certificate_table(file)
    if table is not None:
        if not strip_signature:
            raise ZipstubError(f"{shown(path)} is signed: a new line would void its signature "
                               f"(--strip-signature, strip_signature=True, removes it; sign "
                               f"the launcher again afterwards)")
        entry, position, length = table
        if entry + 8 > read.line_start or position < read.line_end or \
                position + length > read.size:
            raise ZipstubError(f"{shown(path)} cannot be retargeted: its certificate table "
                               f"does not lie behind its archive")
    change = Retarget(path, old.rstrip(b"\r\n").decode("utf-8"), line[:-2].decode("utf-8"),
                      read.info.kind, table is not None)
    plan = _Plan(change, read.line_start, read.line_end, read.size, table)
    reader, size = archive.segments_reader(_segments(file, plan, line))
    if archive.find_line(reader, size)[0] != read.line_start:
        raise ZipstubError(f"{shown(path)} cannot be retargeted: the stub would not find "
                           f"the new line")
    if size > archive.MAX_BYTES:
        raise archive.too_large(shown(path), "the launcher would be 2 GiB or more")
    return read.info.kind, plan._replace(change=change._replace(size=size))


def _stage_retarget(plan: _Plan, interpreter: str, gui_interpreter: Optional[str],
                    arguments: Optional[str], strip_signature: bool) -> Staged:
    """The retargeted launcher written beside the old one, from the file read afresh."""
    path = plan.change.path
    with _open_launcher(path) as file:
        again = _retarget_plan(file, path, interpreter, gui_interpreter, arguments,
                               strip_signature)[1]
        if again != plan:
            raise ZipstubError(f"{shown(path)} changed while it was retargeted")
        segments = _segments(file, plan, plan.change.new.encode("utf-8") + b"\r\n")
        return _stage_recorded(path, lambda out: archive.write_archive(
            out, Plan([], segments), "the launcher", out.tell()))


class RetargetResult(NamedTuple):
    """What retarget_launchers did: the launchers changed, and the files in named folders left
    alone as no launchers."""
    changes: List[Retarget]
    left_alone: List[Path]


def retarget_launchers(paths: Iterable[PathLike], *, interpreter: str,
                       gui_interpreter: Optional[str] = None, arguments: str = "",
                       keep_arguments: bool = False, strip_signature: bool = False,
                       dry_run: bool = False) -> RetargetResult:
    """Gives every launcher named (a folder: every launcher directly in it) a new line, all or
    none: windowed ones gui_interpreter (which a folder holding any requires), each its own
    arguments with keep_arguments; a signed launcher only with strip_signature, which removes
    the signature. Reads and writes one file at a time."""
    if keep_arguments and arguments:
        raise ZipstubError("arguments and keep_arguments exclude each other")
    shebang_line(interpreter, "" if keep_arguments else arguments)
    if gui_interpreter is not None:
        shebang_line(gui_interpreter, "" if keep_arguments else arguments)
    given = None if keep_arguments else arguments
    paths = [check_path(path, "launcher") for path in paths]
    options = (interpreter, gui_interpreter, given, strip_signature)
    left_alone: List[Path] = []
    plans: List[_Plan] = []
    windowed: List[Path] = []
    seen = set()
    for named in map(Path, paths):
        in_folder = named.is_dir()
        try:
            found = sorted(p for p in named.iterdir() if p.is_file()) if in_folder else [named]
        except OSError as error:
            raise ZipstubError(f"cannot read {shown(named)}: {error.strerror}") from None
        for path in found:
            if path.resolve() in seen:
                continue
            seen.add(path.resolve())
            try:
                with _open_launcher(path) as file:
                    kind, plan = _retarget_plan(file, path, *options)
            except _NotALauncher:
                if not in_folder:
                    raise
                left_alone.append(path)
                continue
            except OSError as error:
                raise ZipstubError(f"cannot read {shown(path)}: {error.strerror}") from None
            if in_folder and kind == "windowed" and gui_interpreter is None:
                windowed.append(path)
            if plan:
                plans.append(plan)
    if windowed:
        raise ZipstubError(f"windowed launchers {_names(windowed)} need a windowed interpreter "
                           f"(gui_interpreter, --gui-interpreter): the console one would open "
                           f"a console window")
    if dry_run:
        return RetargetResult([plan.change for plan in plans], left_alone)
    for folder in {plan.change.path.parent for plan in plans}:
        remove_stale(folder)
    staged: List[Staged] = []
    try:
        for plan in plans:
            staged.append(_stage_retarget(plan, *options))
    except OSError as error:
        _discard((item.temporary, item.dest) for item in staged)
        raise ZipstubError(f"cannot read {shown(plan.change.path)}: {error.strerror}") from None
    except BaseException:
        _discard((item.temporary, item.dest) for item in staged)
        raise
    _install([(item.temporary, item.dest) for item in staged])
    return RetargetResult([plan.change._replace(hash=item.hash, size=item.size)
                           for plan, item in zip(plans, staged)], left_alone)


def retarget_launcher(path: PathLike, *, interpreter: str, arguments: str = "",
                      gui_interpreter: Optional[str] = None, keep_arguments: bool = False,
                      strip_signature: bool = False) -> bool:
    """Rewrites a launcher's shebang line only, atomically and keeping its mode (a windowed
    one gets gui_interpreter where given); whether it changed."""
    return bool(retarget_launchers([path], interpreter=interpreter, arguments=arguments,
                                   gui_interpreter=gui_interpreter,
                                   keep_arguments=keep_arguments,
                                   strip_signature=strip_signature).changes)
