"""Files written atomically: staged beside their destinations, renamed into place all or none."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import secrets
import stat
import time
from pathlib import Path
from typing import BinaryIO, Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from ._errors import ZipstubError, shown, shown_all
from ._names import PathLike, check_path
from ._zipformat import CHUNK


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
        for chunk in iter(lambda: self.file.read(CHUNK), b""):
            digest.update(chunk)
            size += len(chunk)
        return record_hash(digest.digest()), size


class Staged(NamedTuple):
    """A launcher written beside its destination: the temporary file, its hash and size."""
    temporary: Path
    dest: Path
    hash: str
    size: int


def stage(dest: Path, write: Callable[[BinaryIO], None], count: bool = True) -> Staged:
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


def install(staged: Sequence[Tuple[Path, Path]]) -> List[bool]:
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
                if not linked:
                    # dest is now the backup: the undo puts it back if the rename fails.
                    done.append((dest, backup, existed))
                    _replace(temporary, dest)
                    continue
            try:
                _replace(temporary, dest)
            except BaseException:
                if backup:
                    _unlink(backup)
                raise
            done.append((dest, backup, existed))
    except BaseException as error:
        failed = _undo(done)
        discard(staged)
        if not isinstance(error, OSError):
            raise
        message = f"cannot write {shown(current or '')}: {error.strerror}"
        if failed:
            new = [dest for dest, _ in reversed(failed)]
            old = [dest for _, dest in staged if dest not in new]
            kept = [f"the old {shown(dest)} is kept as {shown(backup)}"
                    for dest, backup in reversed(failed) if backup]
            message += (f"; putting back the files before it failed as well: new: {shown_all(new)};"
                        f" as before: {shown_all(old)}" + "".join(f"; {k}" for k in kept))
        raise ZipstubError(message) from None
    for _, backup, _ in done:
        if backup:
            _unlink(backup)
    return [existed for _, _, existed in done]


def discard(staged: Iterable[Tuple[Path, Path]]) -> None:
    """Removes staged temporaries."""
    for temporary, _ in staged:
        _unlink(temporary)


class Written(NamedTuple):
    """A launcher file written: its path, kind, RECORD hash and size, whether it replaced one."""
    path: Path
    kind: str
    hash: str
    size: int
    replaced: bool

    def record_row(self, root: Optional[PathLike] = None) -> List[str]:
        """The launcher's row in a wheel's RECORD: its path (relative to root, with forward
        slashes, where a root is given; absolute where it lies on another drive than root, as a
        RECORD names a file outside the root), hash and size."""
        path = str(self.path)
        if root is not None:
            base = os.path.abspath(check_path(root, "record root"))
            try:
                path = os.path.relpath(os.path.abspath(path), base)
            except ValueError:  # Windows: no relative path leads to another drive
                path = os.path.abspath(path)
        return [path.replace(os.sep, "/"), self.hash, str(self.size)]
